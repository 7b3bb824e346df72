#include "show/midi/midi_playback.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/json/json.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"

namespace nusk_ws_server {

namespace midi = nusk_platform::midi;
using nusk_core::logf;
using nusk_core::LogLevel;

// ---- Port list ----------------------------------------------------------------------------------

namespace {
using namespace nusk_core::json;
const auto kMidiPortInfo = record<MidiPortInfo>(
    "struct MidiPortInfo", "struct MidiPortInfo with 2 elements",
    field_with<UsizeCodec>("index", &MidiPortInfo::index), field("name", &MidiPortInfo::name));
}  // namespace

void json_write(Writer& w, const MidiPortInfo& v) { write_record(w, v, kMidiPortInfo); }

std::vector<MidiPortInfo> enumerate_midi_ports() {
  auto client = midi::Client::create(midi::kProbeClientName);
  if (!client.ok()) {
    logf(LogLevel::Warn, kMidiLogTarget, "Failed to create MIDI output for enumeration: {}",
         client.error().message);
    return {};
  }
  std::vector<MidiPortInfo> ports;
  const size_t n = client->destination_count();
  for (size_t i = 0; i < n; ++i) {
    if (auto name = client->destination_name(i)) ports.push_back({i, std::move(*name)});
  }
  return ports;
}

// ---- Outputs ------------------------------------------------------------------------------------

nusk_core::Result<midi::Connection> open_midi_output(std::string_view port_name) {
  auto client = midi::Client::create(midi::kClientName);
  if (!client.ok()) return client.take_error();
  const size_t n = client->destination_count();
  for (size_t i = 0; i < n; ++i) {
    if (client->destination_name(i) != port_name) continue;
    auto conn = std::move(*client).connect(i, midi::kOutputPortName);
    if (!conn.ok()) {
      return nusk_core::Error(
          fmt::format("Failed to connect to MIDI port '{}': {}", port_name, conn.error().message));
    }
    return std::move(*conn);
  }
  return nusk_core::Error(fmt::format("MIDI output port '{}' not found", port_name));
}

void send_all_notes_off(std::vector<OutputSlot>& outputs) {
  for (auto& slot : outputs) {
    if (!slot.output) continue;
    for (uint8_t ch = 0; ch < 16; ++ch) {
      const uint8_t msg[3] = {static_cast<uint8_t>(0xB0 + ch), 123, 0};
      (void)slot.output->send(msg);
    }
  }
}

uint64_t position_to_us(uint64_t frames, double sample_rate) {
  const double us = static_cast<double>(frames) / sample_rate * 1'000'000.0;
  if (!(us > 0)) return 0;                              // also NaN
  if (us >= 18446744073709551616.0) return UINT64_MAX;  // 2^64
  return static_cast<uint64_t>(us);
}

// ---- The process's outputs ----------------------------------------------------------------------

MidiOutput::MidiOutput(std::string port_name, midi::Connection connection)
    : port_name_(std::move(port_name)), connection_(std::move(connection)) {}

nusk_core::Status MidiOutput::send(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mu_);
  return connection_.send(bytes);
}

bool MidiOutput::alive() {
  std::lock_guard lock(mu_);
  return connection_.alive();
}

namespace {

struct OutputPool {
  // One acquisition at a time: held across the connection check and the opening (libjack calls
  // that a stalled server holds up to the JACK answer bound).
  std::mutex acquiring;
  // Guards `open`; never held across a MIDI system call, so silencing the outputs (a Panic, a
  // stop for a lost device) never waits for an opening.
  std::mutex mu;
  std::vector<std::shared_ptr<MidiOutput>> open;  // one per destination name
};

// Lives until the process ends, so an output may still be closed while the process exits.
OutputPool& output_pool() {
  static auto* pool = new OutputPool();
  return *pool;
}

std::shared_ptr<MidiOutput> kept_output_named(OutputPool& pool, std::string_view port_name) {
  std::lock_guard lock(pool.mu);
  const auto it = std::find_if(pool.open.begin(), pool.open.end(),
                               [&](const auto& o) { return o->port_name() == port_name; });
  return it == pool.open.end() ? nullptr : *it;
}

}  // namespace

nusk_core::Result<std::shared_ptr<MidiOutput>> acquire_midi_output(std::string_view port_name) {
  OutputPool& pool = output_pool();
  std::lock_guard acquiring(pool.acquiring);
  if (auto kept = kept_output_named(pool, port_name)) {
    if (kept->alive()) return kept;
    // Its destination went away: closed here (or by the playback still holding it, when that
    // ends) before the new one opens, so the new one can take its client name.
    {
      std::lock_guard lock(pool.mu);
      std::erase(pool.open, kept);
    }
    kept.reset();
  }
  auto conn = open_midi_output(port_name);
  if (!conn.ok()) return conn.take_error();
  logf(LogLevel::Info, kMidiLogTarget, "Opened MIDI output: {}", port_name);
  auto output = std::make_shared<MidiOutput>(std::string(port_name), std::move(*conn));
  std::lock_guard lock(pool.mu);
  pool.open.push_back(output);
  return output;
}

void silence_midi_outputs() {
  std::vector<OutputSlot> slots;
  {
    OutputPool& pool = output_pool();
    std::lock_guard lock(pool.mu);
    for (const auto& o : pool.open) slots.push_back(OutputSlot{o->port_name(), o});
  }
  send_all_notes_off(slots);
}

void close_midi_outputs() {
  OutputPool& pool = output_pool();
  std::vector<std::shared_ptr<MidiOutput>> closing;  // closed outside the pool's lock
  std::lock_guard acquiring(pool.acquiring);
  std::lock_guard lock(pool.mu);
  closing.swap(pool.open);
}

// ---- The playback -------------------------------------------------------------------------------

namespace {

struct TrackPlayback {
  MidiEventList events;
  size_t next_index = 0;
  size_t output_index = 0;

  size_t size() const { return events ? events->size() : 0; }
};

// Every track's next event becomes its first event at or after `position_us`.
void position_cursors(std::vector<TrackPlayback>& tracks, uint64_t position_us) {
  for (auto& t : tracks) {
    if (!t.events) {
      t.next_index = 0;
      continue;
    }
    const auto it =
        std::lower_bound(t.events->begin(), t.events->end(), position_us,
                         [](const TimedMidiEvent& e, uint64_t us) { return e.time_us < us; });
    t.next_index = static_cast<size_t>(it - t.events->begin());
  }
}

}  // namespace

struct PreparedMidiPlayback::Impl {
  explicit Impl(MidiPlaybackJob j) : job(std::move(j)) {}

  MidiPlaybackJob job;
  std::vector<OutputSlot> outputs;
  std::vector<TrackPlayback> tracks;
  MidiPass phase = MidiPass::Waiting;
  uint64_t followed_seq = 0;  // the transport's jump number the tracks are placed for
  bool held = false;          // Panic held when last looked at: the tracks are to be placed anew

  bool panic_held() const { return job.panic && job.panic->load(std::memory_order_acquire); }

  // Sends every event due at `position_us`, looking at the panic flag before each (on Panic it
  // stops, `held` set); true when every track has sent all of its events.
  bool send_due(uint64_t position_us) {
    bool all_done = true;
    for (auto& t : tracks) {
      const size_t n = t.size();
      while (t.next_index < n && (*t.events)[t.next_index].time_us <= position_us) {
        if (panic_held()) {
          held = true;
          return false;
        }
        auto& out = outputs[t.output_index].output;
        if (out) {
          auto sent = out->send((*t.events)[t.next_index].bytes);
          if (!sent.ok()) {
            logf(LogLevel::Warn, kMidiLogTarget, "Failed to send MIDI message: {}", sent.error().message);
          }
        }
        ++t.next_index;
      }
      if (t.next_index < n) all_done = false;
    }
    return all_done;
  }
};

PreparedMidiPlayback::PreparedMidiPlayback(MidiPlaybackJob job) : impl_(std::make_unique<Impl>(std::move(job))) {
  Impl& m = *impl_;
  m.tracks.reserve(m.job.tracks.size());
  for (const auto& track : m.job.tracks) {
    const auto found = std::find_if(m.outputs.begin(), m.outputs.end(), [&](const OutputSlot& s) {
      return s.port_name == track.output_port_name;
    });
    size_t slot = static_cast<size_t>(found - m.outputs.begin());
    if (found == m.outputs.end()) {
      OutputSlot s{track.output_port_name, nullptr};
      auto out = acquire_midi_output(track.output_port_name);
      if (out.ok()) {
        s.output = std::move(*out);
      } else {
        logf(LogLevel::Error, kMidiLogTarget, "Failed to open MIDI output '{}': {}", track.output_port_name,
             out.error().message);
      }
      m.outputs.push_back(std::move(s));
      slot = m.outputs.size() - 1;
    }
    m.tracks.push_back({track.events, 0, slot});
  }
  move_start(m.job.start_frames);
}

void PreparedMidiPlayback::move_start(uint64_t start_frames) {
  Impl& m = *impl_;
  m.job.start_frames = start_frames;
  position_cursors(m.tracks, position_to_us(start_frames, m.job.sample_rate));
}

PreparedMidiPlayback::PreparedMidiPlayback(PreparedMidiPlayback&&) noexcept = default;
PreparedMidiPlayback& PreparedMidiPlayback::operator=(PreparedMidiPlayback&&) noexcept = default;
PreparedMidiPlayback::~PreparedMidiPlayback() = default;

void PreparedMidiPlayback::set_stop_check(std::function<bool()> stop_requested) {
  impl_->job.stop_requested = std::move(stop_requested);
}

void PreparedMidiPlayback::send_start_events() {
  if (impl_->panic_held()) {
    impl_->held = true;
    return;
  }
  impl_->send_due(position_to_us(impl_->job.start_frames, impl_->job.sample_rate));
}

MidiPass PreparedMidiPlayback::poll() {
  Impl& m = *impl_;
  if (m.phase == MidiPass::Over) return MidiPass::Over;
  // The panic flag first: a transport read after Panic let go is at least as far on as when it did.
  const bool held = m.panic_held();
  const auto t = nusk_audio_engine::playback::read_transport(*m.job.playback);
  // A jump is being written: nothing is taken from it until it is whole.
  if (!t) return m.phase;
  const bool ours = t->start_id == m.job.start_id.value();
  if (m.phase == MidiPass::Waiting) {
    if (!ours) return MidiPass::Waiting;
    // The engine raises the playing flag with the start's id, so this start found without it has
    // already ended (a Stop, or the song's end, applied before this look): nothing follows, and
    // the start's events sent at launch are silenced now rather than when the next start stops
    // this playback. The tracks are placed at the start; jumps since it are seeks to follow.
    m.followed_seq = t->start_jump_seq;
  }
  if (!ours || !t->playing) return m.phase = MidiPass::Over;
  m.phase = MidiPass::Playing;
  if (held) {
    m.held = true;
    return MidiPass::Playing;
  }
  const auto rate = m.job.sample_rate;
  if (m.held || t->jump_seq != m.followed_seq) {
    // After a seek the tracks go on from its target (what the engine has played since then is
    // due now); after Panic from where the engine has got to, what passed under it left behind.
    position_cursors(m.tracks, position_to_us(m.held ? t->position : t->jumped_to, rate));
    m.followed_seq = t->jump_seq;
    m.held = false;
    send_all_notes_off(m.outputs);
  }
  return m.send_due(position_to_us(t->position, rate)) ? MidiPass::AllSent : MidiPass::Playing;
}

void PreparedMidiPlayback::run() && {
  using namespace std::chrono_literals;
  Impl& m = *impl_;
  auto stop_requested = [&] { return !m.job.stop_requested || m.job.stop_requested(); };
  while (!stop_requested()) {
    const MidiPass pass = poll();
    if (pass == MidiPass::Over) break;
    std::this_thread::sleep_for(pass == MidiPass::AllSent ? 11ms : 1ms);
  }
  send_all_notes_off(m.outputs);
  logf(LogLevel::Info, kMidiLogTarget, "MIDI playback thread finished");
  impl_.reset();  // the tracks, the stop receiver and the transport record; the outputs stay open
}

void run_midi_playback_thread(MidiPlaybackJob job) {
  PreparedMidiPlayback prepared(std::move(job));
  prepared.send_start_events();
  std::move(prepared).run();
}

// ---- Thread of its own -------------------------------------------------------------------------

struct MidiPlayback::Shared {
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool finished = false;
};

namespace {
template <class Body>
MidiPlayback::Started run_on_thread(Body body) {
  auto shared = std::make_shared<MidiPlayback::Shared>();
  std::thread t([body = std::move(body), s = shared]() mutable {
    try {
      body([s] { return s->stop.load(std::memory_order_acquire); });
    } catch (...) {
      // An abnormal end is ignored, as the server ignores it; the handle still sees the end.
    }
    {
      std::lock_guard lock(s->mu);
      s->finished = true;
    }
    s->cv.notify_all();
  });
  return {std::move(t), std::move(shared)};
}
}  // namespace

MidiPlayback MidiPlayback::start(MidiPlaybackJob job) {
  auto [t, s] = run_on_thread([job = std::move(job)](std::function<bool()> stop) mutable {
    job.stop_requested = std::move(stop);
    run_midi_playback_thread(std::move(job));
  });
  MidiPlayback h;
  h.thread_ = std::move(t);
  h.shared_ = std::move(s);
  return h;
}

MidiPlayback MidiPlayback::start(PreparedMidiPlayback prepared) {
  auto [t, s] = run_on_thread([p = std::move(prepared)](std::function<bool()> stop) mutable {
    p.set_stop_check(std::move(stop));
    std::move(p).run();
  });
  MidiPlayback h;
  h.thread_ = std::move(t);
  h.shared_ = std::move(s);
  return h;
}

MidiPlayback& MidiPlayback::operator=(MidiPlayback&& o) noexcept {
  if (this != &o) {
    stop();
    join();
    thread_ = std::move(o.thread_);
    shared_ = std::move(o.shared_);
  }
  return *this;
}

MidiPlayback::~MidiPlayback() {
  stop();
  join();
}

void MidiPlayback::stop() {
  if (shared_) shared_->stop.store(true, std::memory_order_release);
}

void MidiPlayback::join() {
  if (thread_.joinable()) thread_.join();
}

bool MidiPlayback::wait_finished(std::chrono::milliseconds timeout) const {
  if (!shared_) return true;
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->finished; });
}

}  // namespace nusk_ws_server
