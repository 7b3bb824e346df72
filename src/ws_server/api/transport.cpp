#include "ws_server/api/transport.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json/record.hpp"
#include "core/tempo.hpp"
#include "ws_server/transport_ops.hpp"

namespace nusk_ws_server::api {

using nusk_audio_engine::stream::CountIn;
using nusk_core::HttpReply;
using M = ControlMessage;

namespace {

const auto kTransportRequest = nusk_core::json::record<TransportRequest>(
    "struct TransportRequest", "struct TransportRequest with 2 elements",
    nusk_core::json::field("action", &TransportRequest::action),
    nusk_core::json::field("position_secs", &TransportRequest::position_secs).optional());

HttpReply ok() { return HttpReply{200, "", ""}; }

kit::Task<uint64_t> playback_position(ServerState& state) {
  auto pb = co_await state.playback_state.lock();
  co_return (*pb)->position.load();
}

// The count-in from `position`: two bars before it (not before 0); disabled at position 0 or
// without a usable tempo.
kit::Task<CountIn> count_in_from(ServerState& state, uint64_t position) {
  CountIn c;
  if (position == 0) co_return c;
  const uint64_t n = co_await state.compute_preroll();
  if (n == 0) co_return c;
  c.enabled = true;
  c.start = n > position ? 0 : position - n;
  c.target = position;
  co_return c;
}

uint64_t seconds_to_frames(double secs, uint32_t rate) {
  const double f = secs * static_cast<double>(rate);
  if (!(f > 0)) return 0;
  if (f >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(f);
}

}  // namespace

bool json_read(nusk_core::json::Source& s, TransportRequest& v) {
  return nusk_core::json::read_record(s, v, kTransportRequest);
}
void json_write(nusk_core::json::Writer& w, const TransportRequest& v) {
  nusk_core::json::write_record(w, v, kTransportRequest);
}

kit::Task<HttpReply> run_transport(ServerState& state, TransportRequest req) {
  if (req.action == "play") {
    const uint64_t position = co_await playback_position(state);
    // The count-in travels inside the Play message, so the engine applies it in one step.
    (void)co_await state.send_control(M::Play{co_await count_in_from(state, position)});
    co_await start_midi_playback(state);
    state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{true}});
    co_return ok();
  }
  if (req.action == "stop") {
    bool recording = false;
    {
      auto rec = co_await state.recording_state.lock();
      recording = (*rec)->active.load();
    }
    if (recording) {
      co_await stop_recording(state);
    } else {
      (void)co_await state.send_control(M::Stop{});
      state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{false}});
    }
    co_await stop_midi_playback(state);
    co_await state.auto_save_active_song();
    co_return ok();
  }
  if (req.action == "record") {
    const uint64_t position = co_await playback_position(state);
    std::string name = co_await state.active_song_name();
    // A recording that cannot start sends no Record message, so its count-in is never applied.
    co_await start_recording(state, std::move(name), co_await count_in_from(state, position));
    co_await start_midi_playback(state);
    co_return ok();
  }
  if (req.action == "seek") {
    double secs = req.position_secs.value_or(0.0);
    if (!(secs >= 0)) secs = 0;
    const uint32_t rate = *co_await state.sample_rate.lock();
    const uint64_t length = *co_await state.song_length_frames.lock();
    const uint64_t target = std::min(seconds_to_frames(secs, rate), length);
    (void)co_await state.send_control(M::Seek{target});
    if (rate == 0 || length == 0) co_return ok();

    nusk_core::tempo::BarBeatInfo info;
    {
      auto cfg = co_await state.config.read();
      auto map = co_await state.tempo_map.read();
      info = nusk_core::tempo::compute_bar_beat(cfg->tempo_source, map->has_value() ? &**map : nullptr, secs);
    }
    ServerMessage::TransportPosition pos;
    pos.position_secs = secs;
    pos.duration_secs = static_cast<double>(length) / static_cast<double>(rate);
    pos.bar = info.bar;
    pos.beat = info.beat;
    pos.time_sig_num = info.time_sig_num;
    pos.time_sig_den = info.time_sig_den;
    pos.bpm = info.bpm;
    state.broadcast(ServerMessage{std::move(pos)});
    co_return ok();
  }
  co_return HttpReply{400, nusk_core::kTextContentType, "Unknown transport action: " + req.action};
}

void bind_transport_routes(http::Router& router, SharedState state) {
  router.bind_json<TransportRequest>(
      http::RouteId::Transport,
      [state](http::RequestContext&, TransportRequest req) -> kit::Task<HttpReply> {
        return run_transport(*state, std::move(req));
      });
}

}  // namespace nusk_ws_server::api
