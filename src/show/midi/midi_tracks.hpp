#pragma once
// MIDI tracks of the active song, ready for playback: every channel message of a Standard MIDI
// File rebuilt for its output channel and timed in microseconds from the start of the song.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nusk_ws_server {

// One MIDI message to send: a status byte and one or two data bytes.
struct TimedMidiEvent {
  std::vector<uint8_t> bytes;
  uint64_t time_us = 0;  // from the start of the song
  bool operator==(const TimedMidiEvent&) const = default;
};

// The events of one parsed file, ordered by time; immutable once built, so the server state and
// any playback thread share them without locking.
using MidiEventList = std::shared_ptr<const std::vector<TimedMidiEvent>>;

// One MIDI track ready for playback.
struct ParsedMidiTrackData {
  std::string output_port_name;  // exact name of the destination to play to
  MidiEventList events;
  uint64_t duration_us = 0;      // time of the file's latest event of any kind
  uint8_t channel = 0;           // zero-based target channel the track was parsed with
};

}  // namespace nusk_ws_server
