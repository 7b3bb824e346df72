#pragma once
// The JSON texts of library files. Include only in .cpp files (it pulls in the JSON module).
#include <cmath>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace nusk_core::library_json {

// Writes the indented text and notes the key of the first number that is not finite (which the
// text writer would turn into null).
class FileTextWriter final : public json::Writer {
 public:
  explicit FileTextWriter(std::string& out) : text_(out, true) {}
  std::string non_finite_key;  // empty while every number was finite
  bool saw_non_finite = false;

  void null() override { text_.null(); }
  void boolean(bool v) override { text_.boolean(v); }
  void u64(uint64_t v) override { text_.u64(v); }
  void i64(int64_t v) override { text_.i64(v); }
  void f32(float v) override {
    note(std::isfinite(v));
    text_.f32(v);
  }
  void f64(double v) override {
    note(std::isfinite(v));
    text_.f64(v);
  }
  void string(std::string_view v) override { text_.string(v); }
  void begin_object() override { text_.begin_object(); }
  void key(std::string_view k) override {
    last_key_ = k;
    text_.key(k);
  }
  void end_object() override { text_.end_object(); }
  void begin_array() override { text_.begin_array(); }
  void end_array() override { text_.end_array(); }

 private:
  void note(bool finite) {
    if (finite || saw_non_finite) return;
    saw_non_finite = true;
    non_finite_key = last_key_;
  }
  json::TextWriter text_;
  std::string last_key_;
};

// The file form of a record (two-space indented, no final line break). A library file must never
// be one its reader refuses or reads differently, so the text is refused when it holds a number
// that is not finite (it would be written as null) or does not read back as the same kind of record.
template <class T>
Result<std::string> file_text(const T& v) {
  std::string text;
  FileTextWriter w(text);
  json::Codec<T>::write(w, v);
  if (w.saw_non_finite)
    return Error("Refusing to store data that would not read back: `" + w.non_finite_key +
                 "` is not a finite number");
  T back{};
  if (auto err = json::read_text(text, back))
    return Error("Refusing to store data that would not read back: " + err->to_string());
  return text;
}

// A record read from the text of a file (or any text): the reader's error text with its position.
template <class T>
Result<T> from_text(std::string_view text) {
  return json::parse<T>(text);
}

}  // namespace nusk_core::library_json
