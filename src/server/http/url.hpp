#pragma once
// Decoding the parts of a request target: path parameters and the query string as form data.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/http/routes.hpp"

namespace nusk_ws_server::http {

// Percent escapes decoded; a '%' not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text);

// A path parameter: percent-decoded and valid UTF-8, or the refusal text after "Invalid URL: "
// ("Invalid UTF-8 in `id`").
struct ParamError {
  std::string message;
};
std::variant<std::string, ParamError> decode_path_param(std::string_view raw, std::string_view name);
// The same, read as an unsigned 32-bit number ("Cannot parse `abc` to a `u32`").
std::variant<uint32_t, ParamError> decode_path_param_u32(std::string_view raw, std::string_view name);

// The declared query keys that a request named, decoded as form data (a plus sign is a space,
// percent escapes decoded, bytes that are not UTF-8 read as U+FFFD). Keys the route does not
// declare are ignored; a key given without '=' or with an empty value is an empty text.
class QueryValues {
 public:
  struct Entry {
    std::string key;
    std::string value;
  };
  std::optional<std::string> text(std::string_view key) const;
  // A boolean key; the reader has already refused every value but "true" and "false".
  std::optional<bool> flag(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  void add(std::string key, std::string value) { entries_.push_back({std::move(key), std::move(value)}); }

 private:
  std::vector<Entry> entries_;
};

// The description after "Failed to deserialize query string: ": "duplicate field `token`" or
// "provided string was not `true` or `false`".
struct QueryError {
  std::string message;
};
std::variant<QueryValues, QueryError> read_query(std::optional<std::string_view> query,
                                                 std::span<const QueryField> fields);

}  // namespace nusk_ws_server::http
