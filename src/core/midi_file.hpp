#pragma once
// Standard MIDI File reader: the header chunk, every track chunk and every event in them, each
// event with its track and its absolute tick. Timing (tempo maps, microseconds) is left to the
// callers, which need different rules. The reader checks every length against the bytes it was
// given: malformed input gives an error, never a read past the end or an allocation larger than
// the input warrants.
#include <cstdint>
#include <filesystem>
#include <span>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace nusk_core::midi_file {

// The header's time division.
struct Timing {
  enum class Kind : uint8_t { Metrical, Timecode };
  Kind kind = Kind::Metrical;
  uint16_t ticks_per_quarter = 0;  // Metrical: 1..32767
  uint8_t frames_per_second = 0;   // Timecode: 24, 25, 29 (the 29.97 rate) or 30
  uint8_t ticks_per_frame = 0;     // Timecode: 1..255

  // Ticks per quarter note, counting a timecode division as frames per second times ticks per
  // frame (one quarter note per second). Never 0 for a parsed file.
  uint64_t quarter_ticks() const;
};

// A channel voice message as it stands in the file, running status expanded.
struct ChannelMessage {
  uint8_t status = 0;  // 0x80..0xEF: kind in the high nibble, channel in the low nibble
  uint8_t data1 = 0;
  uint8_t data2 = 0;  // 0 for Program Change and Channel Pressure, which have one data byte

  uint8_t kind() const { return status & 0xF0; }
  uint8_t channel() const { return status & 0x0F; }
};

struct SetTempo {
  uint32_t us_per_quarter = 0;  // never 0 in a parsed file
};

struct TimeSignature {
  uint8_t numerator = 0;
  uint8_t denominator_power = 0;  // the denominator is 2 to this power
  uint8_t clocks_per_click = 0;
  uint8_t thirty_seconds_per_quarter = 0;
};

struct EndOfTrack {};

// Any other meta event; its content is not kept.
struct OtherMeta {
  uint8_t type = 0;
};

// A system-exclusive (0xF0) or escape (0xF7) event; its content is not kept.
struct SysEx {
  uint8_t status = 0;
};

using EventBody = std::variant<ChannelMessage, SetTempo, TimeSignature, EndOfTrack, OtherMeta, SysEx>;

struct Event {
  uint32_t track = 0;  // position of the track chunk among the file's track chunks, from 0
  uint64_t tick = 0;   // sum of the delta times from the start of its track
  EventBody body;
};

struct MidiFile {
  uint16_t format = 0;  // 0, 1 or 2
  uint16_t track_count = 0;
  Timing timing;
  // Track by track in file order, each track's events in file order.
  std::vector<Event> events;
};

// Parses a whole file held in memory.
Result<MidiFile> parse(std::span<const uint8_t> bytes);

// Reads the whole file and parses it; a read failure gives the operating system's error text.
Result<MidiFile> load(const std::filesystem::path& path);

}  // namespace nusk_core::midi_file
