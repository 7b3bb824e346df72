#pragma once
// A JSON reading error: the reader's message, its position (line and column, 0 when it has none)
// and, for REST bodies, the path of the failing value ("stream_config.input_mapping[0]").
#include <cstddef>
#include <string>
#include <utility>

namespace nusk_core::json {

struct Error {
  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  std::string message;
  size_t line = 0;
  size_t column = 0;
  std::string path;
  bool path_set = false;

  bool has_position() const { return line != 0; }
  // The message with its position suffix: "missing field `id` at line 1 column 12".
  std::string to_string() const;
  // The REST form: the path, ": ", then to_string(); no path at the top level.
  std::string rest_string() const;
};

}  // namespace nusk_core::json
