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

  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  static Value null();
  static Value boolean(bool b);
  static Value u64(uint64_t v);
  static Value i64(int64_t v);
  static Value f64(double v);
  static Value string(std::string s);
  static Value array();
  static Value object();

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const;
  uint64_t as_u64() const;
  int64_t as_i64() const;
  double as_f64() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Object lookup (first member with the key), nullptr when absent or not an object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& o) const;

 private:
  struct Tag {};
  template <class T>
  Value(Tag, T v);
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

struct Value::Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

}  // namespace nusk_core::json
