/*
 * Puts outgoing text into a shared immutable string for the sender, and escapes control characters
 * so logged text stays on one line.
 */
#include "ws_server/ws_sender.hpp"

#include <fmt/core.h>

namespace nusk_ws_server {

kit::Task<bool> send_msg(WsSender& sender, const protocol::ServerMessage& msg) {
  // Serialized before the task is returned, so `msg` need not outlive this call.
  return sender.send_text(std::make_shared<const std::string>(protocol::serialize_msg(msg)));
}

kit::Task<bool> send_text(WsSender& sender, std::string text) {
  return sender.send_text(std::make_shared<const std::string>(std::move(text)));
}

std::string log_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  return out;
}

}  // namespace nusk_ws_server
