#pragma once
// The JSON module's entry points for whole documents.
//
//   auto r = json::parse<MixerState>(text);           // Result<T>; error text with position
//   auto r = json::parse_rest<ServerConfig>(body);     // error text with the value's path first
//   std::string s = json::to_string(value);            // compact (network)
//   std::string s = json::to_string_indented(value);   // two-space indented (library files)
//   json::Value v = json::to_value(value);              // keys sorted, f32 widened
#include <optional>
#include <string>
#include <string_view>

#include "core/json/codec.hpp"
#include "core/json/error.hpp"
#include "core/json/source.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/result.hpp"

namespace nusk_core::json {

// Reads one whole text (only white space may follow the value) into `out`; `out` is left unchanged
// when reading fails. `track_path` records the path of the failing value (REST bodies).
template <class T, class C = Codec<T>>
std::optional<Error> read_text(std::string_view text, T& out, bool track_path = false) {
  TextSource src(text, track_path);
  T tmp{};
  if (!C::read(src, tmp) || !src.finish()) return std::move(src.error);
  out = std::move(tmp);
  return std::nullopt;
}

// Reads from a buffered value; errors carry no position.
template <class T, class C = Codec<T>>
std::optional<Error> read_value(const Value& value, T& out) {
  ValueSource src(value);
  T tmp{};
  if (!C::read(src, tmp)) return std::move(src.error);
  out = std::move(tmp);
  return std::nullopt;
}

template <class T>
Result<T> parse(std::string_view text) {
  T v{};
  if (auto err = read_text(text, v)) return nusk_core::Error(err->to_string());
  return v;
}

template <class T>
Result<T> parse_rest(std::string_view text) {
  T v{};
  if (auto err = read_text(text, v, true)) return nusk_core::Error(err->rest_string());
  return v;
}

// Any JSON text as a buffered value (members in document order).
Result<Value> parse_value(std::string_view text);

template <class T, class C = Codec<T>>
void write_compact(std::string& out, const T& v) {
  TextWriter w(out, false);
  C::write(w, v);
}

template <class T, class C = Codec<T>>
std::string to_string(const T& v) {
  std::string out;
  write_compact<T, C>(out, v);
  return out;
}

template <class T, class C = Codec<T>>
std::string to_string_indented(const T& v) {
  std::string out;
  TextWriter w(out, true);
  C::write(w, v);
  return out;
}

template <class T, class C = Codec<T>>
Value to_value(const T& v) {
  ValueWriter w;
  C::write(w, v);
  return w.take();
}

}  // namespace nusk_core::json
