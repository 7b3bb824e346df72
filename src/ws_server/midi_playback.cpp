/*
 * Lists MIDI destinations and plays parsed tracks to them in time with the audio engine. The
 * playback thread opens one output per distinct port name and keeps a cursor into the events of
 * each track. About once a millisecond it reads the engine's position, converts it to microseconds
 * and sends what has come due, so the engine's position is its clock. Starting and seeking move
 * the cursors without sending the events they skip. MidiPlayback wraps the thread body in a
 * std::thread with a stop flag and a finished signal.
 */
#include "ws_server/midi_playback.hpp"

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
    // Keeps the platform index rather than the place in the result: if the second of three names
    // cannot be read, the entries have the indexes 0 and 2.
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
    // An unreadable name is an empty optional, which equals no port name, so it is passed over.
    if (client->destination_name(i) != port_name) continue;
    // Connecting consumes the client, so there is one attempt: both outcomes return, and a later
    // destination of the same name is not tried.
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
    if (!slot.connection) continue;
    // The channel is the low half of the status byte, giving 0xB0 to 0xBF.
    for (uint8_t ch = 0; ch < 16; ++ch) {
      const uint8_t msg[3] = {static_cast<uint8_t>(0xB0 + ch), 123, 0};
      (void)slot.connection->send(msg);
    }
  }
}

// For example, 24000 frames at 48000 give 500000 µs. With a rate of 0, 0 frames give NaN and so 0,
// and more frames give infinity and so the maximum.
uint64_t position_to_us(uint64_t frames, double sample_rate) {
  const double us = static_cast<double>(frames) / sample_rate * 1'000'000.0;
  if (!(us > 0)) return 0;                              // also NaN
  if (us >= 18446744073709551616.0) return UINT64_MAX;  // 2^64
  return static_cast<uint64_t>(us);
}

// ---- The thread ---------------------------------------------------------------------------------

namespace {

// A track's cursor: events before next_index have been sent or passed over. The output is held as
// an index because the output list may reallocate while tracks are being added.
struct TrackPlayback {
  MidiEventList events;
  size_t next_index = 0;
  size_t output_index = 0;

  size_t size() const { return events ? events->size() : 0; }
};

// By the time the thread sees a play begin or a seek land, the render cycle has already moved the
// position on by a cycle or so (up to 8192 frames); positioning at the position seen would drop the
// events at the start point itself: the first notes and program changes of a song, the note on the
// bar a seek went to. Events this much earlier than the position seen count as due.
constexpr uint64_t kLateAllowanceUs = 50'000;

// Every track's next event becomes its first event at or after the position, less the allowance.
void position_cursors(std::vector<TrackPlayback>& tracks, uint64_t seen_us) {
  // The test keeps the unsigned subtraction from wrapping. Seen at 1,020,000 µs, the cursor goes
  // to 970,000 and an event at 1,000,000 still plays; seen at 30,000, it goes to 0.
  const uint64_t position_us = seen_us > kLateAllowanceUs ? seen_us - kLateAllowanceUs : 0;
  for (auto& t : tracks) {
    if (!t.events) {
      t.next_index = 0;
      continue;
    }
    // A binary search, so the events must be sorted by time_us. Of several events at the same time
    // it finds the first.
    const auto it =
        std::lower_bound(t.events->begin(), t.events->end(), position_us,
                         [](const TimedMidiEvent& e, uint64_t us) { return e.time_us < us; });
    t.next_index = static_cast<size_t>(it - t.events->begin());
  }
}

}  // namespace

void run_midi_playback_thread(MidiPlaybackJob job) {
  using namespace std::chrono_literals;
  std::vector<OutputSlot> outputs;
  std::vector<TrackPlayback> tracks;
  tracks.reserve(job.tracks.size());
  for (const auto& track : job.tracks) {
    const auto found = std::find_if(outputs.begin(), outputs.end(), [&](const OutputSlot& s) {
      return s.port_name == track.output_port_name;
    });
    size_t slot = static_cast<size_t>(found - outputs.begin());
    if (found == outputs.end()) {
      OutputSlot s{track.output_port_name, std::nullopt};
      auto conn = open_midi_output(track.output_port_name);
      if (conn.ok()) {
        logf(LogLevel::Info, kMidiLogTarget, "Opened MIDI output: {}", track.output_port_name);
        s.connection.emplace(std::move(*conn));
      } else {
        logf(LogLevel::Error, kMidiLogTarget, "Failed to open MIDI output '{}': {}",
             track.output_port_name, conn.error().message);
      }
      // A port that failed to open gets its slot as well, so further tracks naming it share the
      // slot instead of trying and logging again.
      outputs.push_back(std::move(s));
      slot = outputs.size() - 1;
    }
    tracks.push_back({track.events, 0, slot});
  }

  const auto& state = *job.playback;
  const double rate = job.sample_rate;
  auto now_us = [&] {
    return position_to_us(state.position.load(std::memory_order_relaxed), rate);
  };

  bool was_playing = false;
  // Treats a job without the function as stopped, so an empty std::function is not called.
  auto stop_requested = [&] { return !job.stop_requested || job.stop_requested(); };
  while (!stop_requested()) {
    const bool playing = state.playing.load(std::memory_order_relaxed);
    // Until play has been seen once, a stopped engine means wait; after that it means the end of
    // this thread.
    if (!was_playing) {
      if (!playing) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      position_cursors(tracks, now_us());
    } else if (!playing) {
      break;
    }

    // The exchange clears the flag as it reads it, so one seek is handled once. It comes before
    // the position is read for sending, so that the old cursors are not used with the new
    // position.
    if (job.playback->seek_pending.exchange(false, std::memory_order_relaxed)) {
      position_cursors(tracks, now_us());
      send_all_notes_off(outputs);
    }

    // Read once per round, so all tracks are measured against the same moment.
    const uint64_t position_us = now_us();
    bool all_done = true;
    for (auto& t : tracks) {
      const size_t n = t.size();
      // Catches up on everything due, in list order, however late this round is.
      while (t.next_index < n && (*t.events)[t.next_index].time_us <= position_us) {
        auto& conn = outputs[t.output_index].connection;
        if (conn) {
          auto sent = conn->send((*t.events)[t.next_index].bytes);
          if (!sent.ok()) {
            logf(LogLevel::Warn, kMidiLogTarget, "Failed to send MIDI message: {}",
                 sent.error().message);
          }
        }
        // Advances even if the output is missing or the send failed; otherwise this loop would
        // repeat the same event without end.
        ++t.next_index;
      }
      if (t.next_index < n) all_done = false;
    }
    // Running out of events does not end the thread, because a seek back can make events due
    // again. It waits longer between rounds and leaves once the engine stops.
    if (all_done) {
      std::this_thread::sleep_for(10ms);
      if (!state.playing.load(std::memory_order_relaxed)) break;
    }

    was_playing = true;
    std::this_thread::sleep_for(1ms);
  }

  // Must come before the outputs are cleared, while the connections can still send.
  send_all_notes_off(outputs);
  logf(LogLevel::Info, kMidiLogTarget, "MIDI playback thread finished");
  outputs.clear();  // closes the ports and their clients
  tracks.clear();
  job.tracks.clear();
  job.stop_requested = nullptr;
  // May free the object that state refers to, so state must not be used after this.
  job.playback.reset();
}

// ---- Thread of its own -------------------------------------------------------------------------

struct MidiPlayback::Shared {
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool finished = false;
};

MidiPlayback MidiPlayback::start(MidiPlaybackJob job) {
  MidiPlayback h;
  h.shared_ = std::make_shared<Shared>();
  job.stop_requested = [s = h.shared_] { return s->stop.load(std::memory_order_acquire); };
  h.thread_ = std::thread([job = std::move(job), s = h.shared_]() mutable {
    // An exception leaving the function of a std::thread would terminate the process.
    try {
      run_midi_playback_thread(std::move(job));
    } catch (...) {
      // An abnormal end is ignored, as the server ignores it; the handle still sees the end.
    }
    {
      // Setting finished under the mutex keeps a waiter from missing the notification between its
      // test and its sleep.
      std::lock_guard lock(s->mu);
      s->finished = true;
    }
    s->cv.notify_all();
  });
  return h;
}

MidiPlayback& MidiPlayback::operator=(MidiPlayback&& o) noexcept {
  if (this != &o) {
    // The old thread has to be joined first: assigning to a std::thread that is still joinable
    // terminates the process.
    stop();
    join();
    thread_ = std::move(o.thread_);
    shared_ = std::move(o.shared_);
  }
  return *this;
}

MidiPlayback::~MidiPlayback() {
  // On a handle that was moved from or never started, both calls do nothing.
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
  // A handle without a thread counts as finished.
  if (!shared_) return true;
  std::unique_lock lock(shared_->mu);
  // The predicate is tested before waiting and after each wake-up, so an earlier finish returns at
  // once and a spurious wake-up does not count.
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->finished; });
}

}  // namespace nusk_ws_server
