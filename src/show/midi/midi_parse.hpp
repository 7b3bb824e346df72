#pragma once
// A MIDI track's Standard MIDI File turned into ready-to-send channel messages, each timed in
// microseconds from the start of the song.
#include <cstdint>
#include <filesystem>

#include "core/result.hpp"
#include "show/midi/midi_tracks.hpp"

namespace nusk_ws_server::midi {

struct ParsedMidiFile {
  MidiEventList events;      // channel messages only, ordered by time (stable)
  uint64_t duration_us = 0;  // time of the file's latest event of any kind, meta events included
};

// Reads and parses the file; every channel message is rebuilt for `channel` (zero-based; only its
// low four bits count), or keeps its own channel when `passthrough` is set. Metrical files are
// timed through the tempo changes of all tracks (120 bpm before the first); timecode files at
// frames per second times ticks per frame ticks per second. Fails with the read error or the
// parser's error. Blocking: call it off the async workers.
nusk_core::Result<ParsedMidiFile> parse_midi_file(const std::filesystem::path& path,
                                                  uint8_t channel, bool passthrough);

}  // namespace nusk_ws_server::midi
