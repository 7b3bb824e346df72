#pragma once
// The JSON texts of library files. Include only in .cpp files (it pulls in the JSON module).
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/result.hpp"

namespace nusk_core::library_json {

// The file form of a record (two-space indented, no final line break), refused when the text
// would not read back as the same kind of record: a non-finite number would be written as null,
// which the reader refuses, and a library file must never be one its reader cannot load.
template <class T>
Result<std::string> file_text(const T& v) {
  std::string text = json::to_string_indented(v);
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
