/*
 * Serialises meter records into one buffer sized up front, writing numbers byte by byte so the
 * layout does not depend on the host's byte order.
 */
#include "protocol/meter_frame.hpp"

#include <bit>

namespace nusk_ws_server {
namespace {

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Copies the float's bit pattern unchanged, lowest byte first.
void put_f32(uint8_t* p, float f) {
  const uint32_t v = std::bit_cast<uint32_t>(f);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Two records give 24 bytes, with records starting at offsets 4 and 14.
std::vector<uint8_t> write_meter_frame(std::span<const nusk_audio_engine::stream::MeterData> records) {
  std::vector<uint8_t> out(4 + 10 * records.size());
  put_u16(out.data(), kMeterFrameKind);
  put_u16(out.data() + 2, static_cast<uint16_t>(records.size()));
  uint8_t* p = out.data() + 4;
  for (const auto& r : records) {
    put_u16(p, static_cast<uint16_t>(r.channel_id));
    put_f32(p + 2, r.peak_l);
    put_f32(p + 6, r.peak_r);
    p += 10;
  }
  return out;
}

}  // namespace nusk_ws_server
