#pragma once
// Forward declarations for headers that declare a record's JSON reader and writer.
namespace nusk_core::json {
class Source;
class Writer;
class Value;
}  // namespace nusk_core::json
