#pragma once
// The snapshot a newly admitted client receives before it hears any broadcast: the mix, the
// setlist and song, the transport, recording and panic states, the song's regions and, for the
// computer itself, the connections waiting for approval.
#include "ws_server/remote/ws_sender.hpp"
#include "ws_server/state.hpp"

namespace nusk_ws_server {

// False when the first message could not be sent (the caller ends the connection); later failed
// sends are ignored.
kit::Task<bool> send_initial_state(ServerState& state, WsSender& sender, bool is_localhost);

}  // namespace nusk_ws_server
