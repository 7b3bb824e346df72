#pragma once
// How many fields a request head or a chunked body's trailer may hold, counted from the raw bytes
// as they arrive, before the HTTP parser sees any of them: the parser makes a node per field, and
// the request copies each, so a head of thousands of one-letter fields would hold far more than
// its bytes. A browser sends about 20.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace nusk_ws_server::http {

inline constexpr uint64_t kFieldLimit = 100;

// Follows a message's bytes as they arrive, before the parser is given them, and refuses them
// with the error it returns.
class ArrivalCheck {
 public:
  virtual ~ArrivalCheck() = default;
  virtual boost::system::error_code arrived(std::string_view bytes) = 0;
};

// The field lines of a request head: every line after the request line up to the empty line that
// ends the head (a line ends with its line feed; a folded continuation counts as a line of its
// own). Refuses the head with header_limit, as one past its byte limit is, once it holds more than
// kFieldLimit. What follows the head's end is not looked at.
class HeadFieldCount : public ArrivalCheck {
 public:
  boost::system::error_code arrived(std::string_view bytes) override;

  uint64_t fields() const { return fields_; }

 private:
  bool in_request_line_ = true;
  bool line_empty_ = true;  // nothing but a carriage return in the current line so far
  bool ended_ = false;
  uint64_t fields_ = 0;
};

}  // namespace nusk_ws_server::http
