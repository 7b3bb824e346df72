/*
 * Builds the shared server state and carries out the operations on its locked fields. The swap
 * functions replace an engine handle under its lock; the control sends take the same producer
 * lock, so a message goes wholly to the old ring or the new one. A broadcast is serialised once
 * into text that its subscribers share. compute_preroll combines the rate, settings and tempo map
 * into a count-in length.
 */
#include "ws_server/state.hpp"

#include "core/log.hpp"
#include "core/songs.hpp"

namespace nusk_ws_server {

namespace {

// A float to an unsigned integer of type U, rounding toward zero; negative values and NaN give
// 0, values beyond the range the largest value.
template <class U>
U truncate_saturating(double x) {
  // For uint64_t the largest value rounds up to 2^64 as a double and adding 1 leaves it there; for
  // uint32_t the sum is exactly 4294967296. Any x below the limit therefore fits, and the cast,
  // undefined beyond the range, is not reached by larger values or infinity.
  constexpr double limit = static_cast<double>(std::numeric_limits<U>::max()) + 1.0;
  // Written as a negation so that NaN, which fails the comparison, also ends here.
  if (!(x > 0)) return 0;
  if (x >= limit) return std::numeric_limits<U>::max();
  return static_cast<U>(x);
}

}  // namespace

// At 48000 Hz, 120 bpm and 4 beats: 48000 × (0.5 × 8) = 192000 frames. A bpm of 0 would divide to
// infinity and yield the largest value, so compute_preroll rules it out first.
uint64_t preroll_frames(double sample_rate, double bpm, double beats_per_bar) {
  return truncate_saturating<uint64_t>(sample_rate * ((60.0 / bpm) * (beats_per_bar + beats_per_bar)));
}

ServerState::ServerState(ControlProducer control_producer_in, MixerState mixer_state_in,
                         ServerConfig config_in, std::shared_ptr<PlaybackState> playback_state_in,
                         std::shared_ptr<RecordingState> recording_state_in,
                         std::optional<WriterRingPair> writer_ring_in,
                         uint64_t song_length_frames_in,
                         std::shared_ptr<const auth::AuthConfig> auth_in)
    : control_producer(std::move(control_producer_in)),
      mixer_state(std::move(mixer_state_in)),
      config(std::move(config_in)),
      playback_state(std::move(playback_state_in)),
      recording_state(std::move(recording_state_in)),
      writer_ring(std::move(writer_ring_in)),
      song_length_frames(song_length_frames_in),
      song_index(SongIndex::build()),
      auth(std::move(auth_in)) {
  // Read before any other thread can see the state.
  *sample_rate.lock_blocking() =
      truncate_saturating<uint32_t>(config.read_blocking()->stream_config.sample_rate);
}

kit::Task<void> ServerState::set_restart_tx(kit::Sender<RestartRequest> tx) {
  auto g = co_await restart_tx.lock();
  *g = std::move(tx);
}

kit::Task<void> ServerState::set_preload_tx(kit::Sender<PreloadRequest> tx) {
  auto g = co_await preload_tx.lock();
  *g = std::move(tx);
}

kit::Task<void> ServerState::swap_control_producer(ControlProducer producer) {
  auto g = co_await control_producer.lock();
  *g = std::move(producer);
}

kit::Task<void> ServerState::swap_playback_state(std::shared_ptr<PlaybackState> state) {
  auto g = co_await playback_state.lock();
  *g = std::move(state);
}

kit::Task<void> ServerState::swap_recording_state(std::shared_ptr<RecordingState> state) {
  auto g = co_await recording_state.lock();
  *g = std::move(state);
}

kit::Task<void> ServerState::swap_writer_ring(std::optional<WriterRingPair> rings) {
  auto g = co_await writer_ring.lock();
  *g = std::move(rings);
}

// False as well when the held producer is empty.
kit::Task<bool> ServerState::send_control(ControlMessage msg) {
  auto g = co_await control_producer.lock();
  // push() re-reads the consumer's position once when its cached copy says the ring is full,
  // and publishes the new write position when the message went in.
  co_return *g && g->push(msg);
}

kit::Task<void> ServerState::send_control_batch(std::vector<ControlMessage> msgs) {
  auto g = co_await control_producer.lock();
  if (!*g) co_return;
  for (const auto& m : msgs) (void)g->push(m);
}

void ServerState::broadcast(const ServerMessage& msg) const {
  std::string text;
  text.reserve(128);
  if (!protocol::write_server_message(text, msg)) return;
  (void)broadcast_tx.send(BroadcastMessage::text(std::move(text)));
}

kit::Task<std::string> ServerState::active_song_name() {
  auto g = co_await song_index.lock();
  co_return g->active_song_name();
}

// A manual tempo needs a positive bpm and a non-zero numerator, or the result stays 0; another
// source uses the loaded tempo map, if there is one. config is locked before tempo_map, the order
// ServerState requires.
kit::Task<uint64_t> ServerState::compute_preroll() {
  const double rate = *co_await sample_rate.lock();
  auto cfg = co_await config.read();
  auto map = co_await tempo_map.read();
  uint64_t frames = 0;
  if (cfg->tempo_source) {
    if (const auto* manual = cfg->tempo_source->manual()) {
      if (manual->bpm > 0 && manual->time_sig_num != 0)
        frames = preroll_frames(rate, manual->bpm, manual->time_sig_num);
    } else if (map->has_value()) {
      const ParsedTempoMap& m = **map;
      // A map without tempo or metre entries counts as 120 bpm with 4 beats. An entry of 500000 µs
      // per quarter gives 60000000 / 500000 = 120 bpm; zero keeps the default instead of dividing
      // by it.
      double bpm = 120.0;
      if (!m.tempo_changes.empty() && m.tempo_changes.front().us_per_quarter != 0)
        bpm = 60000000.0 / static_cast<double>(m.tempo_changes.front().us_per_quarter);
      const double beats =
          m.time_signatures.empty() ? 4.0 : static_cast<double>(m.time_signatures.front().numerator);
      frames = preroll_frames(rate, bpm, beats);
    }
  }
  map.unlock();
  cfg.unlock();
  co_return frames;
}

}  // namespace nusk_ws_server
