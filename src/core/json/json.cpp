/*
 * Parses a complete JSON text into a Value tree; text left over is an error.
 */
#include "core/json/json.hpp"

namespace nusk_core::json {

Result<Value> parse_value(std::string_view text) {
  TextSource src(text);
  Value v;
  if (!src.read_any(v) || !src.finish()) return nusk_core::Error(src.error.to_string());
  return v;
}

}  // namespace nusk_core::json
