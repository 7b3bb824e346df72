// The binary meter frame, byte for byte.
#include <vector>

#include <gtest/gtest.h>

#include "protocol/meter_frame.hpp"

namespace {

using nusk_audio_engine::stream::MeterData;

TEST(HttpMeterFrame, BytesLittleEndianInRingOrder) {
  // The second id is 0x10001, which does not fit the two id bytes. The third is larger than what
  // remains of it, yet order follows the input.
  const MeterData records[] = {{0, 1.0f, 0.5f}, {65537, -2.0f, 0.0f}, {3, 0.25f, 1.0f}};
  // 1.0f has the bits 0x3f800000, so its bytes run 00 00 80 3f.
  const std::vector<uint8_t> expected = {
      0x01, 0x00, 0x03, 0x00,                                      // kind 1, count 3
      0x00, 0x00, 0x00, 0x00, 0x80, 0x3f, 0x00, 0x00, 0x00, 0x3f,  // id 0, 1.0, 0.5
      0x01, 0x00, 0x00, 0x00, 0x00, 0xc0, 0x00, 0x00, 0x00, 0x00,  // id 65537 → 1, -2.0, 0.0
      0x03, 0x00, 0x00, 0x00, 0x80, 0x3e, 0x00, 0x00, 0x80, 0x3f,  // id 3, 0.25, 1.0
  };
  EXPECT_EQ(nusk_ws_server::write_meter_frame(records), expected);
  // No records still gives the four header bytes, with count 0.
  EXPECT_EQ(nusk_ws_server::write_meter_frame({}), (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x00}));
}

TEST(HttpMeterFrame, CountKeepsItsLow16Bits) {
  // One more than 65536, so the count wraps to 1 while every record is still written.
  std::vector<MeterData> many(65537, MeterData{7, 0.0f, 0.0f});
  auto frame = nusk_ws_server::write_meter_frame(many);
  EXPECT_EQ(frame.size(), 4u + 10u * 65537u);
  EXPECT_EQ(frame[2], 0x01);
  EXPECT_EQ(frame[3], 0x00);
}

}  // namespace
