#pragma once
// The state a client is sent whole: once when it is admitted, before it hears any broadcast, and
// again whenever its broadcast receiver fell behind and messages were lost to it. The mix, the
// setlist and song, the transport position, the transport, recording and panic states, the
// song's regions and, for the computer itself, the connections waiting for approval.
#include <vector>

#include "server/remote/connections.hpp"
#include "server/remote/ws_sender.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server {

// Join: what a newly admitted client needs, nothing it can assume (panic only while active,
// regions and waiting connections only when there are some). Again: for a client that missed
// messages, also what may have changed under it: the settings first, and the panic state, the
// regions and (for the computer itself) the waiting connections always, off or empty included.
enum class Snapshot { Join, Again };

// The mix as one message.
kit::Task<protocol::ServerMessage> mix_message(ServerState& state);
// What follows the mix, in the order it is sent, each field read at its own moment under its own
// lock (the waiting connections from `connections`).
kit::Task<std::vector<protocol::ServerMessage>> state_after_mix(ServerState& state, Connections& connections,
                                                                bool is_localhost, Snapshot kind);

// The Join snapshot. False when the first message (the mix) could not be sent (the caller ends
// the connection); later failed sends are ignored.
kit::Task<bool> send_initial_state(ServerState& state, Connections& connections, WsSender& sender,
                                   bool is_localhost);

// The Again snapshot; false as soon as a send fails (the client is gone).
kit::Task<bool> send_state_again(ServerState& state, Connections& connections, WsSender& sender, bool is_localhost);

}  // namespace nusk_ws_server
