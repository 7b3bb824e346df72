/*
 * Counts the field lines of a request head across arrivals and refuses the head at the 101st.
 */
#include "server/http/field_count.hpp"

#include <boost/beast/http/error.hpp>

namespace nusk_ws_server::http {

boost::system::error_code HeadFieldCount::arrived(std::string_view bytes) {
  for (const char c : bytes) {
    if (ended_) break;
    if (c != '\n') {
      // A carriage return leaves the line empty, so a lone line feed ends the head as CRLF does.
      if (c != '\r') line_empty_ = false;
      continue;
    }
    if (in_request_line_) {
      in_request_line_ = false;
    } else if (line_empty_) {
      ended_ = true;
    } else if (++fields_ > kFieldLimit) {
      return boost::beast::http::error::header_limit;
    }
    line_empty_ = true;
  }
  return {};
}

}  // namespace nusk_ws_server::http
