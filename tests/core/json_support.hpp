#pragma once
#include <string>
#include <string_view>

#include "core/json/json.hpp"

// Reads `text` as T: the compact text written back, or "ERR: " and the error with its position.
template <class T>
std::string roundtrip(std::string_view text) {
  T v{};
  if (auto err = nusk_core::json::read_text(text, v)) return "ERR: " + err->to_string();
  return nusk_core::json::to_string(v);
}

// The REST form of the error (path first), or the compact text.
template <class T>
std::string rest(std::string_view text) {
  T v{};
  if (auto err = nusk_core::json::read_text(text, v, true)) return "ERR: " + err->rest_string();
  return nusk_core::json::to_string(v);
}

template <class T>
T read_ok(std::string_view text) {
  T v{};
  auto err = nusk_core::json::read_text(text, v);
  if (err) ADD_FAILURE() << err->to_string() << " reading " << text;
  return v;
}
