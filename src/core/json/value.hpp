#pragma once
// An in-memory JSON value. Objects keep their members in a list: in the order read for buffered
// reading (duplicates kept, so record readers still see them), or sorted bytewise by key when built
// from a record with to_value().
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nusk_core::json {

class Value {
 public:
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b) { return Value(b); }
  static Value u64(uint64_t v) { return Value(v); }
  static Value i64(int64_t v) { return Value(v); }
  static Value f64(double v) { return Value(v); }
  static Value string(std::string s) { return Value(std::move(s)); }
  static Value array() { return Value(Array{}); }
  static Value object() { return Value(Object{}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object lookup (first member with the key), nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& o) const;

 private:
  template <class T>
  explicit Value(T v) : v_(std::move(v)) {}
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

struct Value::Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

}  // namespace nusk_core::json
