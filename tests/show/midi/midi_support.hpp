#pragma once
// Shared set-up of the MIDI tests: the in-memory MIDI backend, a log capture, an engine transport
// record driven by hand, and a playback thread with its stop signal.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio_engine/playback.hpp"
#include "core/log.hpp"
#include "platform/midi/memory_backend.hpp"
#include "platform/midi/midi.hpp"
#include "show/midi/midi_playback.hpp"

namespace midi_test {

namespace mem = nusk_platform::midi::memory;
namespace pmidi = nusk_platform::midi;
using namespace nusk_ws_server;
using Bytes = std::vector<uint8_t>;
using nusk_audio_engine::playback::next_start_id;
using nusk_audio_engine::playback::StartId;

// Bound of every wait: reached only when the behaviour under test is broken.
inline constexpr std::chrono::milliseconds kWait{5000};

inline Bytes note_on(uint8_t note, uint8_t ch = 0) { return {uint8_t(0x90 | ch), note, 100}; }

// All Notes Off on the 16 channels, in order.
inline std::vector<Bytes> all_notes_off() {
  std::vector<Bytes> out;
  for (uint8_t ch = 0; ch < 16; ++ch) out.push_back({uint8_t(0xB0 + ch), 123, 0});
  return out;
}

inline std::vector<Bytes> concat(std::initializer_list<std::vector<Bytes>> parts) {
  std::vector<Bytes> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A track to `port` with one note-on per time (notes 60, 61, … in order).
inline ParsedMidiTrackData track(std::string port, std::vector<uint64_t> times_us,
                                 uint8_t first_note = 60) {
  auto events = std::make_shared<std::vector<TimedMidiEvent>>();
  uint8_t note = first_note;
  for (uint64_t t : times_us) events->push_back({note_on(note++), t});
  ParsedMidiTrackData d;
  d.output_port_name = std::move(port);
  d.duration_us = times_us.empty() ? 0 : times_us.back();
  d.events = std::move(events);
  return d;
}

// A track to `port` with notes 60 … 64 at 0, 0.5, 1, 1.5 and 2 s.
inline ParsedMidiTrackData half_second_notes(std::string port) {
  return track(std::move(port), {0, 500'000, 1'000'000, 1'500'000, 2'000'000});
}

// The in-memory backend, with nothing an earlier test left: no output open, no destination.
inline void use_memory_backend() {
  close_midi_outputs();
  mem::reset();
  pmidi::set_backend(pmidi::Backend::Memory);
}
// Back to the real backend, the outputs closed and the in-memory backend emptied.
inline void leave_memory_backend() {
  close_midi_outputs();
  pmidi::set_backend(pmidi::Backend::Real);
  mem::reset();
}

class MemoryMidi : public ::testing::Test {
 protected:
  // Each test starts without the outputs an earlier one left open.
  void SetUp() override { use_memory_backend(); }
  void TearDown() override {
    handle_ = MidiPlayback();  // stops and joins a thread still running
    leave_memory_backend();
  }

  // Log entries "<LEVEL> <target>: <message>" of one target.
  std::vector<std::string> lines(const std::string& target = "nusk_ws_server::midi") const {
    std::vector<std::string> out;
    for (auto e : log.entries()) {
      e.erase(0, e.find_first_not_of(' '));
      if (e.find(" " + target + ": ") != std::string::npos) out.push_back(e);
    }
    return out;
  }

  // A new start, the one play() applies from now on.
  StartId new_start() { return *(started_id_ = next_start_id()); }
  // A playback that starts with the engine at `start_frames`, for a new start or `id` (the
  // engine's record names no start before the first play()).
  void start(std::vector<ParsedMidiTrackData> tracks, uint64_t start_frames = 0) {
    start(std::move(tracks), start_frames, new_start());
  }
  void start(std::vector<ParsedMidiTrackData> tracks, uint64_t start_frames, StartId id) {
    started_id_ = id;
    handle_ = MidiPlayback::start({std::move(tracks), engine, 48000, {}, start_frames, id});
  }

  // The engine moves to `frames`; play() applies the last start as the engine does: the playing
  // flag first, then the start's id.
  void position(uint64_t frames) { engine->position.store(frames); }
  void play() {
    engine->playing.store(true);
    engine->start_id.store(started_id_ ? started_id_->value() : 0, std::memory_order_release);
  }
  // A seek, written as the engine writes it.
  void seek(uint64_t frames) {
    nusk_audio_engine::playback::write_jump(*engine, frames, [] {});
  }

  static std::vector<Bytes> bytes_sent(const std::string& dest) {
    std::vector<Bytes> out;
    for (auto& m : mem::sent(dest)) out.push_back(m.bytes);
    return out;
  }
  // Waits (bounded) for `count` messages on `dest`, then returns everything sent there.
  static std::vector<Bytes> wait_sent(const std::string& dest, size_t count) {
    EXPECT_TRUE(mem::wait_for_sent(dest, count, kWait))
        << dest << " got " << mem::sent(dest).size();
    return bytes_sent(dest);
  }

  // The thread ends by itself within the bound.
  void expect_ends() {
    ASSERT_TRUE(handle_.wait_finished(kWait));
    handle_.join();
  }

  nusk_core::LogCapture log;
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> engine =
      std::make_shared<nusk_audio_engine::playback::PlaybackState>();
  MidiPlayback handle_;
  std::optional<StartId> started_id_;
};

}  // namespace midi_test
