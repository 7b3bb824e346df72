#pragma once
// Builds small Standard MIDI Files byte by byte for the MIDI, tempo and regions tests.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace smf_bytes {

using Bytes = std::vector<uint8_t>;

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes vlq(uint32_t v) {
  Bytes out{static_cast<uint8_t>(v & 0x7F)};
  while (v >>= 7) out.insert(out.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
  return out;
}

inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// The 14-byte header chunk.
inline Bytes header(uint16_t format, uint16_t tracks, uint16_t division) {
  return cat({{'M', 'T', 'h', 'd'}, be32(6),
              {static_cast<uint8_t>(format >> 8), static_cast<uint8_t>(format),
               static_cast<uint8_t>(tracks >> 8), static_cast<uint8_t>(tracks),
               static_cast<uint8_t>(division >> 8), static_cast<uint8_t>(division)}});
}

inline Bytes chunk(const char (&id)[5], const Bytes& body) {
  return cat({{static_cast<uint8_t>(id[0]), static_cast<uint8_t>(id[1]), static_cast<uint8_t>(id[2]),
               static_cast<uint8_t>(id[3])},
              be32(static_cast<uint32_t>(body.size())), body});
}

inline Bytes track(std::initializer_list<Bytes> events) { return chunk("MTrk", cat(events)); }

inline Bytes set_tempo(uint32_t delta, uint32_t us) {
  return cat({vlq(delta), {0xFF, 0x51, 0x03, static_cast<uint8_t>(us >> 16), static_cast<uint8_t>(us >> 8),
                           static_cast<uint8_t>(us)}});
}
inline Bytes time_sig(uint32_t delta, uint8_t num, uint8_t power) {
  return cat({vlq(delta), {0xFF, 0x58, 0x04, num, power, 24, 8}});
}
inline Bytes end_of_track(uint32_t delta) { return cat({vlq(delta), {0xFF, 0x2F, 0x00}}); }
// A channel message or running-status data: the delta time followed by the bytes as given.
inline Bytes ev(uint32_t delta, Bytes bytes) { return cat({vlq(delta), bytes}); }

// A file of the given division whose tracks are given as event lists.
inline Bytes file(uint16_t division, std::initializer_list<Bytes> tracks, uint16_t format = 1) {
  Bytes out = header(format, static_cast<uint16_t>(tracks.size()), division);
  for (const auto& t : tracks) {
    const Bytes c = chunk("MTrk", t);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

}  // namespace smf_bytes
