/*
 * Puts outgoing text into shared, immutable strings and hands them to the sender.
 */
#include "server/remote/ws_sender.hpp"

namespace nusk_ws_server {

kit::Task<bool> send_msg(WsSender& sender, const protocol::ServerMessage& msg) {
  // Not a coroutine, so `msg` need not outlive this call.
  return sender.send_text(std::make_shared<const std::string>(protocol::serialize_msg(msg)));
}

kit::Task<bool> send_text(WsSender& sender, std::string text) {
  return sender.send_text(std::make_shared<const std::string>(std::move(text)));
}

}  // namespace nusk_ws_server
