#include "audio_engine/input.hpp"

#include <algorithm>

namespace nusk_audio_engine::stream {

InputBlock InputBlock::make(uint64_t channel_count, uint64_t frame_count) {
  InputBlock b;
  b.channels.assign(channel_count, std::vector<float>(frame_count, 0.0f));
  return b;
}

SharedInputBuffer::SharedInputBuffer(uint64_t channel_count, uint64_t frame_count)
    : blocks_{InputBlock::make(channel_count, frame_count),
              InputBlock::make(channel_count, frame_count),
              InputBlock::make(channel_count, frame_count)} {}

void SharedInputBuffer::publish() {
  uint8_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    const uint8_t next = static_cast<uint8_t>(((s & kBackMask) << 2) | (s & kFrontMask) |
                                              ((s >> 2) & kBackMask) | kFresh);
    // Release hands the filled block to the reader; acquire takes back, with their reads
    // finished, the block the reader last gave up, which the writer fills next.
    if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel,
                                     std::memory_order_relaxed))
      return;
  }
}

uint8_t SharedInputBuffer::take() {
  uint8_t s = state_.load(std::memory_order_relaxed);
  while (s & kFresh) {
    const uint8_t next = static_cast<uint8_t>((s & kBackMask) | (((s >> 4) & 0x03) << 2) |
                                              (((s >> 2) & 0x03) << 4));
    // Acquire sees the published block's samples; release hands the reader's old block back
    // only after its reads.
    if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel,
                                     std::memory_order_relaxed))
      break;
  }
  return static_cast<uint8_t>((state_.load(std::memory_order_relaxed) & kFrontMask) >> 4);
}

void deliver_input(SharedInputBuffer& buffer, std::span<const float> captured, uint64_t stride,
                   uint64_t channels, InputDiag* diag) {
  const uint64_t buf_len = captured.size();
  const uint64_t num_frames = buf_len / std::max<uint64_t>(stride, 1);
  InputBlock& block = buffer.back_block();
  if (diag) {
    *diag = InputDiag{buf_len, stride, num_frames, channels,
                      block.channels.empty() ? 0 : block.channels[0].size()};
  }
  for (auto& ch : block.channels)
    if (ch.size() < num_frames) ch.resize(num_frames, 0.0f);
  const uint64_t present = std::min<uint64_t>(channels, block.channels.size());
  for (uint64_t i = 0; i < present; ++i) {
    float* dst = block.channels[i].data();
    if (i < stride) {
      const float* src = captured.data() + i;
      for (uint64_t j = 0; j < num_frames; ++j) dst[j] = src[j * stride];
    } else {
      // The capture unit accepted fewer channels than asked for: those channels are silent.
      std::fill(dst, dst + num_frames, 0.0f);
    }
  }
  block.frames = num_frames;
  buffer.set_valid_frames(num_frames);
  buffer.publish();
}

}  // namespace nusk_audio_engine::stream
