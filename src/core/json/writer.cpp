/*
 * Turns one stream of JSON events either into text appended to a caller's string or into a tree of
 * Values. Both writers keep a stack of the open containers, so begin and end calls must balance
 * and each object value must follow its key; nothing here checks that order. write_value replays a
 * stored Value, depth first, into any writer.
 */
#include "core/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/json/number.hpp"

namespace nusk_core::json {

// Indents by the current depth, so the end methods pop their frame first to put the closing
// bracket at the parent's level.
void TextWriter::newline() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

// Separates array elements. Inside an object key() has already written the comma and line break,
// and a top-level value needs neither.
void TextWriter::before_value() {
  if (stack_.empty() || !stack_.back().array) return;
  if (!stack_.back().first) out_ += ',';
  stack_.back().first = false;
  if (indented_) newline();
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}
void TextWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void TextWriter::u64(uint64_t v) {
  before_value();
  // The longest 64-bit number takes 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void TextWriter::i64(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void TextWriter::f32(float v) {
  before_value();
  append_f32(out_, v);
}
void TextWriter::f64(double v) {
  before_value();
  append_f64(out_, v);
}
void TextWriter::string(std::string_view v) {
  before_value();
  append_string(out_, v);
}
void TextWriter::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, false});
}
void TextWriter::key(std::string_view k) {
  auto& f = stack_.back();
  if (!f.first) out_ += ',';
  f.first = false;
  if (indented_) newline();
  append_string(out_, k, indented_ ? std::string_view(": ") : std::string_view(":"));
}
void TextWriter::end_object() {
  // Still true when no key was written, which keeps an empty object on one line as {}.
  const bool empty = stack_.back().first;
  stack_.pop_back();
  if (indented_ && !empty) newline();
  out_ += '}';
}
void TextWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({true, true});
}
void TextWriter::end_array() {
  const bool empty = stack_.back().first;
  stack_.pop_back();
  if (indented_ && !empty) newline();
  out_ += ']';
}

// Only the innermost open container grows, and no pointer to its elements is on stack_, so the
// stored pointers survive a reallocation.
void ValueWriter::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Value& top = *stack_.back();
  if (top.kind() == Value::Kind::Array) {
    top.as_array().push_back(std::move(v));
  } else {
    top.as_object().push_back({std::move(pending_key_), std::move(v)});
  }
}

void ValueWriter::null() { put(Value::null()); }
void ValueWriter::boolean(bool v) { put(Value::boolean(v)); }
void ValueWriter::u64(uint64_t v) { put(Value::u64(v)); }
void ValueWriter::i64(int64_t v) { put(Value::i64(v)); }
void ValueWriter::f32(float v) { f64(static_cast<double>(v)); }
void ValueWriter::f64(double v) { put(std::isfinite(v) ? Value::f64(v) : Value::null()); }
void ValueWriter::string(std::string_view v) { put(Value::string(std::string(v))); }

namespace {
// Finds the container where put() has just stored it, because later calls must fill that one and
// not the temporary.
Value* last_put(Value* parent, Value& root) {
  if (!parent) return &root;
  if (parent->kind() == Value::Kind::Array) return &parent->as_array().back();
  return &parent->as_object().back().value;
}
}  // namespace

void ValueWriter::begin_object() {
  Value* parent = stack_.empty() ? nullptr : stack_.back();
  // This uses up pending_key_ before the new object's own keys arrive, so a nested key cannot
  // overwrite it.
  put(Value::object());
  stack_.push_back(last_put(parent, root_));
}
void ValueWriter::key(std::string_view k) { pending_key_.assign(k); }
void ValueWriter::end_object() {
  auto& members = stack_.back()->as_object();
  // The stable sort leaves duplicate keys in the order written. Members may move, as the
  // containers inside them are closed and off stack_.
  std::stable_sort(members.begin(), members.end(),
                   [](const Value::Member& a, const Value::Member& b) { return a.key < b.key; });
  stack_.pop_back();
}
void ValueWriter::begin_array() {
  Value* parent = stack_.empty() ? nullptr : stack_.back();
  put(Value::array());
  stack_.push_back(last_put(parent, root_));
}
void ValueWriter::end_array() { stack_.pop_back(); }

void write_value(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: w.null(); break;
    case Value::Kind::Bool: w.boolean(v.as_bool()); break;
    case Value::Kind::U64: w.u64(v.as_u64()); break;
    case Value::Kind::I64: w.i64(v.as_i64()); break;
    case Value::Kind::F64: w.f64(v.as_f64()); break;
    case Value::Kind::String: w.string(v.as_string()); break;
    case Value::Kind::Array:
      w.begin_array();
      for (const auto& e : v.as_array()) write_value(w, e);
      w.end_array();
      break;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& m : v.as_object()) {
        w.key(m.key);
        write_value(w, m.value);
      }
      w.end_object();
      break;
  }
}

void json_f32_field(Writer& w, std::string_view key, float v) {
  w.key(key);
  w.f32(v);
}

void json_bool_field(Writer& w, std::string_view key, bool v) {
  w.key(key);
  w.boolean(v);
}

}  // namespace nusk_core::json
