/*
 * Picks, at compile time, the pair of static functions that read and write a C++ type. Types
 * without a specialisation fall through to json_read and json_write, while optionals and vectors
 * call an inner codec, so nested types resolve layer by layer. A read returns false on failure and
 * leaves the details in the Source.
 */
#pragma once
// How each value type is read from a Source and written to a Writer. Records and enums provide
// json_read / json_write overloads (found by argument-dependent lookup); the primitives, optional
// values and lists are handled here.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/json/source.hpp"
#include "core/json/writer.hpp"

namespace nusk_core::json {

template <class T>
struct Codec {
  static bool read(Source& s, T& v) { return json_read(s, v); }
  static void write(Writer& w, const T& v) { json_write(w, v); }
};

template <>
struct Codec<Value> {
  static bool read(Source& s, Value& v) { return s.read_any(v); }
  static void write(Writer& w, const Value& v) { write_value(w, v); }
};

template <>
struct Codec<bool> {
  static bool read(Source& s, bool& v) { return s.read_bool(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class U, const char* Name>
struct UnsignedCodec {
  // read_uint checks the range before the cast, so narrowing loses nothing: 300 read as uint8_t
  // fails with "invalid value: integer `300`, expected u8" and v keeps its old value.
  static bool read(Source& s, U& v) {
    uint64_t x = 0;
    if (!s.read_uint(x, std::numeric_limits<U>::max(), Name)) return false;
    v = static_cast<U>(x);
    return true;
  }
  static void write(Writer& w, U v) { w.u64(v); }
};

// Named arrays, because a string literal cannot be a template argument; inline gives each one
// address in the whole program, so the codec types match between translation units.
inline constexpr char kU8[] = "u8";
inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
inline constexpr char kUsize[] = "usize";

template <>
struct Codec<uint8_t> : UnsignedCodec<uint8_t, kU8> {};
template <>
struct Codec<uint16_t> : UnsignedCodec<uint16_t, kU16> {};
template <>
struct Codec<uint32_t> : UnsignedCodec<uint32_t, kU32> {};
template <>
struct Codec<uint64_t> : UnsignedCodec<uint64_t, kU64> {};
// A machine-word index: a uint64_t whose errors name "usize".
using UsizeCodec = UnsignedCodec<uint64_t, kUsize>;

template <>
struct Codec<float> {
  static bool read(Source& s, float& v) { return s.read_f32(v); }
  static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<double> {
  static bool read(Source& s, double& v) { return s.read_f64(v); }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Source& s, std::string& v) { return s.read_string(v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class T, class Inner = Codec<T>>
struct OptionalCodec {
  // read_null takes a null or nothing but white space, so Inner still finds the whole value when
  // there is no null. v is assigned only after Inner succeeds.
  static bool read(Source& s, std::optional<T>& v) {
    bool is_null = false;
    if (!s.read_null(is_null)) return false;
    if (is_null) {
      v.reset();
      return true;
    }
    T x{};
    if (!Inner::read(s, x)) return false;
    v = std::move(x);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Inner::write(w, *v);
    else w.null();
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

template <class T, class Inner = Codec<T>>
struct VectorCodec {
  // Elements are appended, so v has to come in empty to match the sequence; it keeps the elements
  // read so far when a later one fails.
  static bool read(Source& s, std::vector<T>& v) {
    Cursor cur;
    if (!s.begin_seq(cur)) return false;
    bool ok = true;
    for (size_t i = 0;; ++i) {
      bool done = false;
      if (!s.next_element(cur, done)) {
        ok = false;
        break;
      }
      if (done) break;
      // Popped only after success, so a failing third element still has "[2]" on the path when its
      // error is stamped.
      s.push_index(i);
      T x{};
      if (!Inner::read(s, x)) {
        ok = false;
        break;
      }
      s.pop_path();
      v.push_back(std::move(x));
    }
    return s.end_seq(cur, ok);
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) Inner::write(w, x);
    w.end_array();
  }
};

template <class T>
struct Codec<std::vector<T>> : VectorCodec<T> {};

}  // namespace nusk_core::json
