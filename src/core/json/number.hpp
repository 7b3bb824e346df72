#pragma once
// Number and string text of the JSON writers, and the one reader of decimal number text.
#include <optional>
#include <string>
#include <string_view>

namespace nusk_core::json {

// Shortest decimal text that reads back as the same value at the float's own width, with at least
// one digit after the point (2.0). Plain notation for a 32-bit float from 1e-6 up to below 1e13 in
// magnitude and for a 64-bit float from 1e-5 up to below 1e16; otherwise exponent notation with a
// signed exponent and no point in a one-digit mantissa (1e-7, 1.5e+13). Non-finite values: "null".
void append_f32(std::string& out, float v);
void append_f64(std::string& out, double v);
std::string format_f32(float v);
std::string format_f64(double v);

// The value of decimal text in JSON's number form (optional "-", digits, optional fraction,
// optional exponent; "E" as "e"), read the same whatever the process locale. A magnitude too small
// for a 64-bit float reads as zero with the text's sign; nothing when it is too large for one.
// The caller has checked the form: other text reads as nothing.
std::optional<double> f64_from_text(std::string_view text);

// A JSON string literal: quote and backslash escaped, \b \t \n \f \r, other control characters as
// \u00xx (lower-case hex); everything else, non-ASCII included, as it is. `after` follows the
// closing quote (a key's ":").
void append_string(std::string& out, std::string_view s, std::string_view after = {});

}  // namespace nusk_core::json
