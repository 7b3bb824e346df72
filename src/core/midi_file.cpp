#include "core/midi_file.hpp"

#include <cstring>
#include <string>

#include <fmt/core.h>

#include "core/files.hpp"

namespace nusk_core::midi_file {

uint64_t Timing::quarter_ticks() const {
  if (kind == Kind::Metrical) return ticks_per_quarter;
  return uint64_t{frames_per_second} * ticks_per_frame;
}

namespace {

// A bounds-checked cursor over the input. Every read checks the remaining length first.
class Cursor {
 public:
  // `base` is the offset of `bytes` in the file, so that pos() names file offsets in messages.
  explicit Cursor(std::span<const uint8_t> bytes, size_t base = 0) : bytes_(bytes), base_(base) {}

  size_t pos() const { return base_ + pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  bool u8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = bytes_[pos_++];
    return true;
  }
  bool u16(uint16_t& out) {
    if (remaining() < 2) return false;
    out = static_cast<uint16_t>(bytes_[pos_] << 8 | bytes_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& out) {
    if (remaining() < 4) return false;
    out = uint32_t{bytes_[pos_]} << 24 | uint32_t{bytes_[pos_ + 1]} << 16 |
          uint32_t{bytes_[pos_ + 2]} << 8 | uint32_t{bytes_[pos_ + 3]};
    pos_ += 4;
    return true;
  }
  bool skip(uint64_t n) {
    if (remaining() < n) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  std::span<const uint8_t> take(size_t n) {  // caller has checked remaining()
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t base_;
  size_t pos_ = 0;
};

Error truncated_event(uint32_t track, size_t offset) {
  return Error(fmt::format("MIDI track {}: event at byte {} runs past the end of the track", track, offset));
}

// Reads a variable-length quantity: at most four bytes of seven bits each.
bool read_vlq(Cursor& c, uint32_t& out, uint32_t track, Error& err) {
  const size_t start = c.pos();
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b;
    if (!c.u8(b)) {
      err = truncated_event(track, start);
      return false;
    }
    value = value << 7 | (b & 0x7F);
    if (!(b & 0x80)) {
      out = value;
      return true;
    }
  }
  err = Error(fmt::format("MIDI track {}: variable-length quantity at byte {} is longer than 4 bytes", track,
                          start));
  return false;
}

// Number of data bytes that follow a channel status byte.
int channel_data_len(uint8_t status) {
  const uint8_t kind = status & 0xF0;
  return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
}

// Parses the events of one track chunk whose body starts at file offset `base`.
Status parse_track(std::span<const uint8_t> body, size_t base, uint32_t track, std::vector<Event>& out) {
  Cursor c(body, base);
  uint64_t tick = 0;
  uint8_t running = 0;  // last channel status; 0 when none
  Error err;
  while (!c.at_end()) {
    uint32_t delta;
    if (!read_vlq(c, delta, track, err)) return err;
    // Deltas are at most 28 bits and there are fewer events than bytes, so this cannot wrap for
    // any input that fits in memory; saturate all the same.
    tick = (tick > UINT64_MAX - delta) ? UINT64_MAX : tick + delta;
    const size_t event_pos = c.pos();
    uint8_t first;
    if (!c.u8(first)) return truncated_event(track, event_pos);

    if (first <= 0xEF) {
      uint8_t status = first;
      bool have_first_data = false;
      if (first < 0x80) {
        if (running == 0)
          return Error(fmt::format("MIDI track {}: data byte 0x{:02X} at byte {} without a running status", track,
                                   first, event_pos));
        status = running;
        have_first_data = true;
      }
      running = status;
      ChannelMessage m{status, 0, 0};
      const int n = channel_data_len(status);
      uint8_t data[2] = {0, 0};
      int got = 0;
      if (have_first_data) data[got++] = first;
      while (got < n) {
        if (!c.u8(data[got])) return truncated_event(track, event_pos);
        if (data[got] >= 0x80)
          return Error(fmt::format("MIDI track {}: data byte 0x{:02X} at byte {} is out of range", track,
                                   data[got], c.pos() - 1));
        ++got;
      }
      m.data1 = data[0];
      m.data2 = n == 2 ? data[1] : 0;
      out.push_back(Event{track, tick, m});
      continue;
    }

    if (first == 0xF0 || first == 0xF7) {
      uint32_t len;
      if (!read_vlq(c, len, track, err)) return err;
      if (!c.skip(len)) return truncated_event(track, event_pos);
      out.push_back(Event{track, tick, SysEx{first}});
      continue;
    }

    if (first == 0xFF) {
      uint8_t type;
      uint32_t len;
      if (!c.u8(type)) return truncated_event(track, event_pos);
      if (!read_vlq(c, len, track, err)) return err;
      if (c.remaining() < len) return truncated_event(track, event_pos);
      auto data = c.take(len);
      switch (type) {
        case 0x51: {
          if (len != 3)
            return Error(fmt::format("MIDI track {}: Set Tempo event at byte {} has length {}, expected 3", track,
                                     event_pos, len));
          const uint32_t us = uint32_t{data[0]} << 16 | uint32_t{data[1]} << 8 | data[2];
          if (us == 0)
            return Error(
                fmt::format("MIDI track {}: Set Tempo event at byte {} gives 0 microseconds per quarter note",
                            track, event_pos));
          out.push_back(Event{track, tick, SetTempo{us}});
          break;
        }
        case 0x58:
          if (len != 4)
            return Error(fmt::format("MIDI track {}: Time Signature event at byte {} has length {}, expected 4",
                                     track, event_pos, len));
          out.push_back(Event{track, tick, TimeSignature{data[0], data[1], data[2], data[3]}});
          break;
        case 0x2F:
          out.push_back(Event{track, tick, EndOfTrack{}});
          // Whatever follows the end of the track inside its chunk is not part of the track.
          return {};
        default:
          out.push_back(Event{track, tick, OtherMeta{type}});
          break;
      }
      continue;
    }

    return Error(fmt::format("MIDI track {}: unsupported status byte 0x{:02X} at byte {}", track, first,
                             event_pos));
  }
  return {};
}

}  // namespace

Result<MidiFile> parse(std::span<const uint8_t> bytes) {
  Cursor c(bytes);
  uint32_t id = 0, len = 0;
  if (!c.u32(id) || id != 0x4D546864 /* "MThd" */)
    return Error("Not a Standard MIDI File: the file does not start with an MThd chunk");
  if (!c.u32(len)) return Error("MIDI header chunk is truncated");
  if (len < 6) return Error(fmt::format("MIDI header chunk has length {}, expected at least 6", len));
  if (c.remaining() < len) return Error("MIDI header chunk is truncated");

  MidiFile file;
  uint16_t division = 0;
  (void)(c.u16(file.format) && c.u16(file.track_count) && c.u16(division));
  (void)c.skip(len - 6);  // a longer header carries fields this reader does not know

  if (file.format > 2) return Error(fmt::format("Unsupported MIDI file format {}", file.format));
  if (division & 0x8000) {
    // Timecode: the high byte is the negated frame rate, the low byte the ticks per frame.
    const int fps = -static_cast<int>(static_cast<int8_t>(division >> 8));
    if (fps != 24 && fps != 25 && fps != 29 && fps != 30)
      return Error(fmt::format("Unsupported SMPTE frame rate in MIDI header: {}", fps));
    const uint8_t tpf = division & 0xFF;
    if (tpf == 0) return Error("MIDI header gives a time division of 0 ticks per frame");
    file.timing = Timing{Timing::Kind::Timecode, 0, static_cast<uint8_t>(fps), tpf};
  } else {
    if (division == 0) return Error("MIDI header gives a time division of 0 ticks per quarter note");
    file.timing = Timing{Timing::Kind::Metrical, division, 0, 0};
  }

  uint32_t track = 0;
  while (track < file.track_count) {
    const size_t chunk_pos = c.pos();
    uint32_t chunk_len = 0;
    if (!c.u32(id) || !c.u32(chunk_len))
      return Error(fmt::format("MIDI file ends after {} of {} tracks", track, file.track_count));
    if (c.remaining() < chunk_len)
      return Error(fmt::format("MIDI chunk at byte {} has length {} but only {} bytes follow", chunk_pos,
                               chunk_len, c.remaining()));
    const size_t body_pos = c.pos();
    auto body = c.take(chunk_len);
    if (id != 0x4D54726B /* "MTrk" */) continue;  // chunks of unknown type are skipped
    if (auto st = parse_track(body, body_pos, track, file.events); !st) return st.take_error();
    ++track;
  }
  // Bytes after the last declared track are not part of the file's content.
  return file;
}

Result<MidiFile> load(const std::filesystem::path& path) {
  auto bytes = paths::read_file(path, paths::kMaxMidiFileBytes);
  if (!bytes.ok()) return bytes.take_error();
  return parse(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
}

}  // namespace nusk_core::midi_file
