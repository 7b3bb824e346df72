/*
 * Each coroutine here completes as soon as it is awaited, leaving the state untouched, so callers
 * continue without any start, stop or wait.
 */
#include "ws_server/transport_hooks.hpp"

namespace nusk_ws_server {

kit::Task<void> start_recording(ServerState&, std::string, nusk_audio_engine::stream::CountIn) { co_return; }
kit::Task<void> stop_recording(ServerState&) { co_return; }
kit::Task<void> start_midi_playback(ServerState&) { co_return; }
kit::Task<void> stop_midi_playback(ServerState&) { co_return; }
kit::Task<void> seek_midi_playback(ServerState&, uint64_t) { co_return; }

}  // namespace nusk_ws_server
