#include "show/state/server_state.hpp"

#include <algorithm>
#include <span>
#include <variant>

#include "audio_engine/stream.hpp"
#include "core/log.hpp"
#include "core/songs.hpp"

namespace nusk_ws_server {

namespace {

// A float to an unsigned integer of type U, rounding toward zero; negative values and NaN give
// 0, values beyond the range the largest value.
template <class U>
U truncate_saturating(double x) {
  constexpr double limit = static_cast<double>(std::numeric_limits<U>::max()) + 1.0;
  if (!(x > 0)) return 0;
  if (x >= limit) return std::numeric_limits<U>::max();
  return static_cast<U>(x);
}

}  // namespace

std::string audio_device_lost(std::string_view why) { return fmt::format("Audio device lost: {}", why); }

uint64_t preroll_frames(double sample_rate, double bpm, double beats_per_bar) {
  return truncate_saturating<uint64_t>(sample_rate * ((60.0 / bpm) * (beats_per_bar + beats_per_bar)));
}

ServerState::ServerState(ControlProducer control_producer_in, MixerState mixer_state_in,
                         ServerConfig config_in, std::shared_ptr<PlaybackState> playback_state_in,
                         std::shared_ptr<RecordingState> recording_state_in,
                         std::optional<WriterRingPair> writer_ring_in,
                         uint64_t song_length_frames_in,
                         std::shared_ptr<const auth::AuthConfig> auth_in)
    : mixer_state(std::move(mixer_state_in)),
      config(std::move(config_in)),
      song_index(SongIndex::build()),
      auth(std::move(auth_in)) {
  // Set before any other thread can see the state.
  RunningEngine e;
  if (control_producer_in) e.control = std::make_shared<ControlPort>(std::move(control_producer_in));
  if (playback_state_in) e.playback = std::move(playback_state_in);
  if (recording_state_in) e.recording = std::move(recording_state_in);
  e.writer_ring = std::move(writer_ring_in);
  e.song_length_frames = song_length_frames_in;
  const auto stream = config.read_blocking()->stream_config;
  e.sample_rate = truncate_saturating<uint32_t>(stream.sample_rate);
  e.cycle = cycle_length(stream.buffer_size, e.sample_rate);
  *engine.lock_blocking() = std::move(e);
}

kit::Task<void> ServerState::set_restart_tx(kit::Sender<RestartRequest> tx) { return restart_tx.set(std::move(tx)); }

kit::Task<void> ServerState::set_preload_tx(kit::Sender<PreloadRequest> tx) { return preload_tx.set(std::move(tx)); }

std::chrono::nanoseconds cycle_length(uint64_t buffer_size, uint32_t rate) {
  using std::chrono::nanoseconds;
  const nanoseconds least = std::chrono::milliseconds(1);
  if (rate == 0 || buffer_size == 0) return least;
  const nanoseconds cycle(static_cast<int64_t>(std::min<uint64_t>(buffer_size, 1u << 20) * 1000000000ull / rate));
  return std::max(cycle, least);
}

kit::Task<uint64_t> ServerState::install(RunningEngine next) {
  auto g = co_await engine.lock();
  next.generation = g->generation + 1;
  // The old handles are released here, under the lock: nobody sees a mixture of the two.
  *g = std::move(next);
  co_return g->generation;
}

kit::Task<Delivery> ServerState::send_control(ControlMessage msg, SendOptions options) {
  std::vector<ControlMessage> one{msg};
  co_return co_await send_control_batch(std::move(one), options);
}

kit::Task<Delivery> ServerState::send_control_batch(std::vector<ControlMessage> msgs, SendOptions options) {
  std::shared_ptr<ControlPort> port;
  std::chrono::nanoseconds cycle;
  bool moved = false;
  {
    auto e = co_await engine.lock();
    if (options.generation) *options.generation = e->generation;
    if (!options.only_generation || *options.only_generation == e->generation) {
      port = e->control;
      cycle = e->cycle;
      moved = options.position_seen && options.position_seen->generation != e->generation;
    }
  }
  if (!port) co_return Delivery::NoEngine;
  if (moved) co_return Delivery::Moved;
  std::optional<uint64_t> moves_seen;
  if (options.position_seen) moves_seen = options.position_seen->seq;
  co_return co_await push_to(*port, cycle, std::move(msgs), options.panic_state_first, moves_seen);
}

bool may_use_control_reserve(const ControlMessage& msg) {
  using CM = ControlMessage;
  return std::holds_alternative<CM::Panic>(msg.body) || std::holds_alternative<CM::ClearPanic>(msg.body) ||
         std::holds_alternative<CM::Stop>(msg.body) || std::holds_alternative<CM::StopRecording>(msg.body);
}

namespace {

// Numbers the messages that move the position among `msgs`, in order, and notes the last one in
// `sent` (the producer side held).
void number_position_moves(std::span<ControlMessage> msgs, PositionSent& sent) {
  for (ControlMessage& m : msgs)
    if (const auto position = nusk_audio_engine::stream::number_position_move(m, sent.seq + 1)) {
      ++sent.seq;
      sent.position = *position;
    }
}

}  // namespace

kit::Task<Delivery> ServerState::push_to(ControlPort& port, std::chrono::nanoseconds cycle,
                                         std::vector<ControlMessage> msgs, bool panic_state_first,
                                         std::optional<uint64_t> moves_seen) {
  size_t next = 0;
  auto deadline = clock->now() + kControlRoomBound;
  // The slots this batch leaves free.
  const size_t reserve = std::all_of(msgs.begin(), msgs.end(), may_use_control_reserve) ? 0 : kControlReserve;
  for (;;) {
    {
      // Held for the push alone: a sender waiting for room never keeps others from the ring.
      auto producer = co_await port.producer.lock();
      if (!*producer) co_return Delivery::NoEngine;
      if (moves_seen && next == 0 && *moves_seen != port.position_sent.seq) co_return Delivery::Moved;
      const size_t capacity = producer->capacity() > reserve ? producer->capacity() - reserve : 0;
      const size_t free = producer->free_slots();
      const size_t room = free > reserve ? free - reserve : 0;
      // Read under the producer side, so a Panic or ClearPanic that changes the flag after this
      // read pushes after this batch.
      if (panic_state_first && next == 0 && !msgs.empty()) {
        if (panic_active.load(std::memory_order_relaxed))
          msgs.front() = ControlMessage::Panic{};
        else
          msgs.front() = ControlMessage::ClearPanic{};
      }
      const size_t left = msgs.size() - next;
      if (left == 0) co_return Delivery::Sent;
      // Numbered as they go in, under the producer side: number order is ring order.
      const auto push = [&](size_t count) {
        const std::span<ControlMessage> part = std::span<ControlMessage>(msgs).subspan(next, count);
        number_position_moves(part, port.position_sent);
        (void)producer->push_some(std::span<const ControlMessage>(part));
        next += count;
      };
      if (left <= capacity) {
        // Whole or not at all: the render cycle applies what it finds, so half a batch (an
        // effect's coefficients without their enabled flag) would be heard.
        if (room >= left) {
          push(left);
          co_return Delivery::Sent;
        }
      } else if (room > 0) {
        push(std::min(left, room));
        deadline = clock->now() + kControlRoomBound;
        continue;
      }
    }
    if (clock->now() >= deadline) co_return Delivery::RingFull;
    co_await kit::sleep_for(*clock, cycle);
  }
}

kit::Task<Delivery> ServerState::change_mix(MixMessages messages, MixStore store) {
  const auto deadline = clock->now() + kControlRoomBound;
  // The messages, made again only when the engine's rate changed since they were made.
  std::vector<ControlMessage> msgs;
  std::optional<float> made_at;
  const auto made = [&](float rate) -> const std::vector<ControlMessage>& {
    if (made_at != rate) {
      msgs = messages(rate);
      made_at = rate;
    }
    return msgs;
  };
  for (;;) {
    std::shared_ptr<ControlPort> port;
    std::chrono::nanoseconds cycle;
    float rate = 0.0f;
    {
      auto e = co_await engine.lock();
      port = e->control;
      cycle = e->cycle;
      rate = static_cast<float>(e->sample_rate);
    }
    // Room first (the reserve left free), holding no lock (a rebuild meanwhile is seen on the
    // next look).
    if (!port || port->gauge.free_slots() >= made(rate).size() + kControlReserve) {
      auto m = co_await mixer_state.write();
      // The engine as it is now: a rebuild may have replaced the one whose room was seen.
      {
        auto e = co_await engine.lock();
        port = e->control;
        rate = static_cast<float>(e->sample_rate);
      }
      if (!port) {
        store(*m);
        co_return Delivery::NoEngine;
      }
      if (auto producer = port->producer.try_lock(); producer && **producer) {
        const std::vector<ControlMessage>& out = made(rate);
        if ((*producer)->free_slots() >= out.size() + kControlReserve) {
          (void)(*producer)->push_some(std::span<const ControlMessage>(out));
          producer.reset();
          store(*m);
          co_return Delivery::Sent;
        }
      }
      // No room after all, or a push under way: nothing stored; the lock goes before the wait.
    }
    if (clock->now() >= deadline) co_return Delivery::RingFull;
    co_await kit::sleep_for(*clock, cycle);
  }
}

kit::Task<uint64_t> ServerState::expected_position(PositionSeen* seen) {
  std::shared_ptr<ControlPort> port;
  std::shared_ptr<PlaybackState> playback;
  {
    auto e = co_await engine.lock();
    port = e->control;
    playback = e->playback;
    if (seen) *seen = PositionSeen{e->generation, 0};
  }
  if (port) {
    PositionSent sent;
    {
      auto producer = co_await port->producer.lock();
      sent = port->position_sent;
    }
    if (seen) seen->seq = sent.seq;
    if (playback->applied_seq.load(std::memory_order_acquire) < sent.seq) co_return sent.position;
  }
  co_return playback->position.load(std::memory_order_relaxed);
}

kit::Task<bool> ServerState::engine_running() {
  auto e = co_await engine.lock();
  co_return e->running();
}

kit::Task<std::optional<std::string>> ServerState::device_loss() {
  std::shared_ptr<const nusk_audio_engine::stream::StreamWatch> stream;
  {
    auto e = co_await engine.lock();
    stream = e->stream;
  }
  std::string why;
  if (stream && stream->lost(why)) co_return audio_device_lost(why);
  co_return std::nullopt;
}

kit::Task<uint32_t> ServerState::running_rate() {
  auto e = co_await engine.lock();
  co_return e->sample_rate;
}

void ServerState::broadcast(const ServerMessage& msg) const { broadcast_on(broadcast_tx, msg); }

void ServerState::announce_panic() const {
  std::lock_guard lock(panic_announce_mu);
  broadcast(ServerMessage{ServerMessage::PanicStateChanged{panic_active.load(std::memory_order_relaxed)}});
}

void ServerState::broadcast_on(const BroadcastTx& tx, const ServerMessage& msg) {
  std::string text;
  text.reserve(128);
  if (!protocol::write_server_message(text, msg)) return;
  (void)tx.send(BroadcastMessage::text(std::move(text)));
}

kit::Task<std::string> ServerState::active_song_name() {
  auto g = co_await song_index.lock();
  co_return g->active_song_name();
}

kit::Task<std::string> ServerState::running_song_name(const ShowRecord& show) {
  if (const auto* deleted = std::get_if<ShowRecord::Deleted>(&show.running_song))
    co_return deleted->name.empty() ? std::string(kDefaultSongName) : deleted->name;
  auto g = co_await song_index.lock();
  if (const auto* id = std::get_if<std::string>(&show.running_song)) {
    if (auto name = g->name_of(*id)) co_return std::move(*name);
    co_return std::string(kDefaultSongName);
  }
  co_return g->active_song_name();
}

kit::Task<uint64_t> ServerState::compute_preroll() {
  const double rate = co_await running_rate();
  auto cfg = co_await config.read();
  auto map = co_await tempo_map.read();
  uint64_t frames = 0;
  if (cfg->tempo_source) {
    if (const auto* manual = cfg->tempo_source->manual()) {
      if (manual->bpm > 0 && manual->time_sig_num != 0)
        frames = preroll_frames(rate, manual->bpm, manual->time_sig_num);
    } else if (map->has_value()) {
      const ParsedTempoMap& m = **map;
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
