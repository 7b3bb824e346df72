#pragma once
// JSON writers. Record writers (json_write) emit through the Writer interface; TextWriter gives
// the compact network form or the two-space indented library-file form, ValueWriter the in-memory
// value with keys sorted and 32-bit floats widened.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace nusk_core::json {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void null() = 0;
  virtual void boolean(bool v) = 0;
  virtual void u64(uint64_t v) = 0;
  virtual void i64(int64_t v) = 0;
  virtual void f32(float v) = 0;
  virtual void f64(double v) = 0;
  virtual void string(std::string_view v) = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
};

// Appends to a growable byte buffer. Compact: no white space. Indented: two spaces per level, one
// member or element per line, ": " after keys, empty objects and arrays as {} and [].
class TextWriter final : public Writer {
 public:
  explicit TextWriter(std::string& out, bool indented = false) : out_(out), indented_(indented) {}
  void null() override;
  void boolean(bool v) override;
  void u64(uint64_t v) override;
  void i64(int64_t v) override;
  void f32(float v) override;
  void f64(double v) override;
  void string(std::string_view v) override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;

 private:
  void before_value();
  void newline();
  struct Frame {
    bool first;
    bool array;
  };
  std::string& out_;
  bool indented_;
  std::vector<Frame> stack_;
};

// Builds a Value: object members sorted bytewise by key, f32 widened to f64, non-finite as null.
class ValueWriter final : public Writer {
 public:
  Value take() { return std::move(root_); }
  void null() override;
  void boolean(bool v) override;
  void u64(uint64_t v) override;
  void i64(int64_t v) override;
  void f32(float v) override;
  void f64(double v) override;
  void string(std::string_view v) override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;

 private:
  void put(Value v);
  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
};

// Writes a Value through a writer (members in their stored order, numbers by kind).
void write_value(Writer& w, const Value& v);

// One member of an object being written: the key then the value (a 32-bit float by the float rules,
// null when not finite; a boolean).
void json_f32_field(Writer& w, std::string_view key, float v);
void json_bool_field(Writer& w, std::string_view key, bool v);

}  // namespace nusk_core::json
