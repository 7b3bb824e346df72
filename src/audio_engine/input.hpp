#pragma once
// The lock-free triple buffer that carries captured device input from the input callback to the
// render cycle. The writer always fills a slot of its own (back), the reader always reads a slot
// of its own (front), and the middle slot carries the newest block between them. Neither side
// waits: a faster writer overwrites unread blocks, a faster reader reads its block again.
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace nusk_audio_engine::stream {

struct InputBlock {
  std::vector<std::vector<float>> channels;  // one buffer per requested input channel
  uint64_t frames = 0;                       // frames written when last published

  static InputBlock make(uint64_t channel_count, uint64_t frame_count);
};

class SharedInputBuffer {
 public:
  // Bits of the state byte: back slot (0-1), middle slot (2-3), front slot (4-5), fresh (6).
  static constexpr uint8_t kBackMask = 0x03;
  static constexpr uint8_t kMiddleMask = 0x0C;
  static constexpr uint8_t kFrontMask = 0x30;
  static constexpr uint8_t kFresh = 0x40;
  static constexpr uint8_t kInitialState = 0x24;  // back 0, middle 1, front 2, not fresh

  // Three blocks of `channel_count` buffers of `frame_count` zeros each.
  SharedInputBuffer(uint64_t channel_count, uint64_t frame_count);

  // Writer side (input callback only).
  InputBlock& back_block() { return blocks_[state_.load(std::memory_order_relaxed) & kBackMask]; }
  void set_valid_frames(uint64_t frames) {
    valid_frames_.store(static_cast<uint16_t>(frames), std::memory_order_relaxed);
  }
  // Makes the filled back slot the middle slot and marks it fresh.
  void publish();

  // Reader side (render cycle only): takes the newest block if one was published since the last
  // take; returns the front slot's index.
  uint8_t take();
  const InputBlock& front_block() const {
    return blocks_[(state_.load(std::memory_order_relaxed) & kFrontMask) >> 4];
  }
  uint16_t valid_frames() const { return valid_frames_.load(std::memory_order_relaxed); }

  uint8_t state() const { return state_.load(std::memory_order_relaxed); }
  const InputBlock& block(size_t slot) const { return blocks_[slot]; }

 private:
  std::array<InputBlock, 3> blocks_;
  // Relaxed atomic only so both threads may touch it; it carries no ordering of its own.
  std::atomic<uint16_t> valid_frames_{0};
  std::atomic<uint8_t> state_{kInitialState};
};

// What the first input cycle reports in its one-time diagnostic line.
struct InputDiag {
  uint64_t buf_len = 0, stride = 0, num_frames = 0, channels = 0, block_buf_size = 0;
};

// The device-independent part of one input cycle: `captured` holds the cycle's interleaved
// samples, `stride` per frame. De-interleaves channels below both `channels` and `stride` into
// the back block (buffers grown, never shrunk, to the frame count), stores the frame count and
// publishes. Block channels at or beyond `stride` are zeroed for the cycle's frames. Fills `diag`
// (taken before the buffers grow) when given.
void deliver_input(SharedInputBuffer& buffer, std::span<const float> captured, uint64_t stride,
                   uint64_t channels, InputDiag* diag = nullptr);

}  // namespace nusk_audio_engine::stream
