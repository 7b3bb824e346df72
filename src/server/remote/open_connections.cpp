/*
 * Both functions run copies of the call-backs with the register unlocked, so a call-back may add
 * or remove entries without deadlock, and one removed after the copy still runs.
 */
#include "server/remote/open_connections.hpp"

#include "core/log.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

size_t OpenConnections::close_unchecked() {
  auto closing = register_.snapshot();
  if (closing.empty()) return 0;
  nusk_core::logf(nusk_core::LogLevel::Info, kHandlersLogTarget,
                  "[AUTH] Access control on: closing {} connection(s) admitted without a check", closing.size());
  // Entries stay registered until their connections end and remove them.
  for (auto& close : closing) close();
  return closing.size();
}

size_t Approvers::send(const protocol::ServerMessage& msg) {
  auto receivers = register_.snapshot();
  if (receivers.empty()) return 0;
  const auto text = std::make_shared<const std::string>(protocol::serialize_msg(msg));
  for (auto& send : receivers) send(text);
  return receivers.size();
}

}  // namespace nusk_ws_server
