/*
 * Builds and inspects JSON values held in one variant. The factories pick the alternative through
 * the private tagged constructor, kind() reports which one is held, and callers check it before
 * using the matching accessor.
 */
#include "core/json/value.hpp"

namespace nusk_core::json {

// T is stored by its exact type, so u64(5) and i64(5) hold different alternatives.
template <class T>
Value::Value(Tag, T v) : v_(std::move(v)) {}

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value Value::null() { return Value(); }
Value Value::boolean(bool b) { return Value(Tag{}, b); }
Value Value::u64(uint64_t v) { return Value(Tag{}, v); }
Value Value::i64(int64_t v) { return Value(Tag{}, v); }
Value Value::f64(double v) { return Value(Tag{}, v); }
Value Value::string(std::string s) { return Value(Tag{}, std::move(s)); }
Value Value::array() { return Value(Tag{}, Array{}); }
Value Value::object() { return Value(Tag{}, Object{}); }

// Kind's enumerators must stay in the order of the variant's alternatives, because the index is
// cast directly.
Value::Kind Value::kind() const { return static_cast<Kind>(v_.index()); }
// Like the other accessors, throws std::bad_variant_access on another kind; numbers are not
// converted.
bool Value::as_bool() const { return std::get<bool>(v_); }
uint64_t Value::as_u64() const { return std::get<uint64_t>(v_); }
int64_t Value::as_i64() const { return std::get<int64_t>(v_); }
double Value::as_f64() const { return std::get<double>(v_); }
const std::string& Value::as_string() const { return std::get<std::string>(v_); }
const Value::Array& Value::as_array() const { return std::get<Array>(v_); }
Value::Array& Value::as_array() { return std::get<Array>(v_); }
const Value::Object& Value::as_object() const { return std::get<Object>(v_); }
Value::Object& Value::as_object() { return std::get<Object>(v_); }

// Linear scan: with duplicate keys the first member wins. The pointer refers into this value.
const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  for (const auto& m : as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

// Alternatives are compared before contents, so u64(1) differs from f64(1.0).
bool Value::operator==(const Value& o) const { return v_ == o.v_; }

}  // namespace nusk_core::json
