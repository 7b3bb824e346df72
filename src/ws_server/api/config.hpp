#pragma once
// The configuration routes: GET /api/state (the running mix), GET /api/config (the running
// settings) and POST /api/config (replace the running settings, on the hot path or through an
// engine rebuild that carries the mix over).
#include <string>
#include <vector>

#include "core/types.hpp"
#include "ws_server/http/router.hpp"
#include "ws_server/state.hpp"

namespace nusk_ws_server::api {

void bind_config_routes(http::Router& router, SharedState state);

// The mix built from `cfg` with a saved mix carried over, matching channels by id: each
// channel's volume, pan, mute, solo and effects and its sends' volume and pan. The click channel
// and channels beyond the new count are not carried.
MixerState carry_mix_over(const MixerState& saved, const nusk_core::types::ServerConfig& cfg);

// Stores carry_mix_over(saved, cfg) as the running mix, then sends the carried values of every
// channel to the engine in one batch.
kit::Task<void> reapply_mixer_state(ServerState& state, MixerState saved,
                                    const nusk_core::types::ServerConfig& cfg);

}  // namespace nusk_ws_server::api
