#pragma once
// The binary meter frame sent to every client: kind (u16, always 1), count n (u16), then n records
// of channel id (u16), left peak (f32) and right peak (f32); little-endian, no padding, exactly
// 4 + 10·n bytes. Ids and the count keep their low 16 bits.
#include <cstdint>
#include <span>
#include <vector>

#include "audio_engine/control.hpp"

namespace nusk_ws_server {

inline constexpr uint16_t kMeterFrameKind = 1;

std::vector<uint8_t> write_meter_frame(std::span<const nusk_audio_engine::stream::MeterData> records);

}  // namespace nusk_ws_server
