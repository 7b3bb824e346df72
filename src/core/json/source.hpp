#pragma once
// Where record readers take their values from: JSON text (TextSource, every error with its line and
// column) or a buffered value (ValueSource, errors without position). Every read returns false on
// failure and leaves the error in `error`; the first error ends the read.
//
// Text reading rules: white space is space, tab, line feed and carriage return; nesting deeper than
// 127 arrays or objects fails with "recursion limit exceeded"; numbers are unsigned integers,
// negative integers or 64-bit floats as written; strings must be valid UTF-8 with valid escapes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/value.hpp"

namespace nusk_core::json {

enum class Form { Map, Seq };

// Per-level reading state of a struct or sequence being read.
struct Cursor {
  bool first = true;
  size_t index = 0;
  const Value* node = nullptr;
};

// A parsed JSON number as the text wrote it.
struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// "integer `5`", "floating point `1.5`", "string \"x\"", "null", "sequence", "map", ...
std::string describe(const Number& n);
std::string describe(const Value& v);
std::string describe_string(std::string_view s);
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> variants);

class Source {
 public:
  virtual ~Source() = default;
  Error error;

  // Scalars. `max` bounds an unsigned field; `exp` is the expected text of its errors.
  virtual bool read_bool(bool& v) = 0;
  bool read_uint(uint64_t& v, uint64_t max, std::string_view exp);
  bool read_f64(double& v, std::string_view exp = "f64");
  // Any number, converted to the nearest 32-bit float; a finite number beyond its range fails.
  bool read_f32(float& v);
  virtual bool read_string(std::string& v) = 0;
  // Consumes a null and sets is_null, or leaves anything else for the next read.
  virtual bool read_null(bool& is_null) = 0;

  // Structs: object or array form.
  virtual bool begin_struct(std::string_view expecting, Form& form, Cursor& cur) = 0;
  virtual bool next_key(Cursor& cur, std::string& key, bool& done) = 0;
  virtual bool begin_field_value(Cursor& cur) = 0;
  // Skips the value of a member no field takes; an error inside it carries the key in its path.
  virtual bool skip_field_value(Cursor& cur, std::string_view key) = 0;
  virtual bool next_element(Cursor& cur, bool& done) = 0;
  // Closes the struct; with ok=false only finishes the error already set.
  virtual bool end_struct(Form form, Cursor& cur, bool ok) = 0;

  // Sequences (lists): a JSON array, else the invalid-type error "a sequence".
  virtual bool begin_seq(Cursor& cur) = 0;
  virtual bool end_seq(Cursor& cur, bool ok) = 0;

  // A simple enum: its text, or a one-key object {"text": null}.
  virtual bool read_unit_variant(std::span<const std::string_view> variants, size_t& index) = 0;
  // An internally tagged enum: the tag (variant index) and the other members or elements, buffered.
  virtual bool read_tagged(std::string_view tag, std::string_view expecting,
                           std::span<const std::string_view> variants, size_t& index,
                           Value& rest) = 0;
  // Reads any value into a Value.
  virtual bool read_any(Value& out) = 0;

  // Custom errors ("missing field `x`" ...): no position yet; the enclosing text read adds it.
  bool fail(std::string message);
  bool fail_invalid_type(std::string_view unexpected, std::string_view exp);
  bool fail_invalid_value(std::string_view unexpected, std::string_view exp);
  bool fail_invalid_length(size_t len, std::string_view exp);
  // Takes over an error met while reading a buffered part of this source (a tagged enum's fields):
  // it gets this source's position and path.
  bool fail_from(const Error& inner);

  // REST error paths: a key or list position pushed around each value read.
  void push_key(std::string_view key) {
    if (track_) path_.push_back({std::string(key), 0, true});
  }
  void push_index(size_t i) {
    if (track_) path_.push_back({{}, i, false});
  }
  void pop_path() {
    if (track_) path_.pop_back();
  }

 protected:
  explicit Source(bool track) : track_(track) {}
  virtual bool read_number(Number& n, std::string_view exp) = 0;
  // Adds the position (text) and path to an error raised without them.
  virtual void fix_error() = 0;
  std::string path_text() const;
  void stamp_path();

 private:
  struct Segment {
    std::string key;
    size_t index;
    bool is_key;
  };
  bool track_;
  std::vector<Segment> path_;
};

class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text, bool track_path = false)
      : Source(track_path), s_(text) {}

  // After the value: only white space may follow ("trailing characters").
  bool finish();

  bool read_bool(bool& v) override;
  bool read_string(std::string& v) override;
  bool read_null(bool& is_null) override;
  bool begin_struct(std::string_view expecting, Form& form, Cursor& cur) override;
  bool next_key(Cursor& cur, std::string& key, bool& done) override;
  bool begin_field_value(Cursor& cur) override;
  bool skip_field_value(Cursor& cur, std::string_view key) override;
  bool next_element(Cursor& cur, bool& done) override;
  bool end_struct(Form form, Cursor& cur, bool ok) override;
  bool begin_seq(Cursor& cur) override;
  bool end_seq(Cursor& cur, bool ok) override;
  bool read_unit_variant(std::span<const std::string_view> variants, size_t& index) override;
  bool read_tagged(std::string_view tag, std::string_view expecting,
                   std::span<const std::string_view> variants, size_t& index,
                   Value& rest) override;
  bool read_any(Value& out) override;

 protected:
  bool read_number(Number& n, std::string_view exp) override;
  void fix_error() override;

 private:
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int skip_ws();
  void set_position(size_t index);
  bool fail_at(size_t index, std::string_view message);
  bool peek_fail(std::string_view message) { return fail_at(i_ + 1 < s_.size() ? i_ + 1 : s_.size(), message); }
  bool here_fail(std::string_view message) { return fail_at(i_, message); }
  bool peek_invalid_type(std::string_view exp);
  bool ident(std::string_view rest);
  bool parse_integer(bool positive, Number& n, bool convert = true);
  bool parse_string(std::string& out);
  bool parse_hex4(uint32_t& v);
  bool colon();
  bool next_entry(Cursor& cur, char close, std::string_view missing_separator, std::string_view eof,
                  int& c, bool& done);
  bool enter();
  void leave() { ++depth_left_; }
  bool end_map_check();
  bool end_seq_check();
  bool parse_value(Value* out);
  bool read_identifier(std::span<const std::string_view> variants, size_t& index);
  bool finish_read(bool ok);

  std::string_view s_;
  std::string scratch_;
  size_t i_ = 0;
  int depth_left_ = 128;
};

class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& v) : Source(false), cur_(&v) {}

  bool read_bool(bool& v) override;
  bool read_string(std::string& v) override;
  bool read_null(bool& is_null) override;
  bool begin_struct(std::string_view expecting, Form& form, Cursor& cur) override;
  bool next_key(Cursor& cur, std::string& key, bool& done) override;
  bool begin_field_value(Cursor& cur) override;
  bool skip_field_value(Cursor& cur, std::string_view key) override;
  bool next_element(Cursor& cur, bool& done) override;
  bool end_struct(Form form, Cursor& cur, bool ok) override;
  bool begin_seq(Cursor& cur) override;
  bool end_seq(Cursor& cur, bool ok) override;
  bool read_unit_variant(std::span<const std::string_view> variants, size_t& index) override;
  bool read_tagged(std::string_view tag, std::string_view expecting,
                   std::span<const std::string_view> variants, size_t& index,
                   Value& rest) override;
  bool read_any(Value& out) override;

 protected:
  bool read_number(Number& n, std::string_view exp) override;
  void fix_error() override {}

 private:
  bool check_rest_consumed(const Cursor& cur);
  const Value* cur_;
};

}  // namespace nusk_core::json
