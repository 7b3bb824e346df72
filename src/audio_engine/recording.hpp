#pragma once
// Recording blocks, the two block rings between the render cycle and the recording writer, and
// the recording state through which the server tells the render cycle what to record.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "audio_engine/ring.hpp"

namespace nusk_audio_engine::recording {

// A block holds at least this many frames (and at least one cycle of the configured buffer), so
// that it collects several render cycles before it goes to the writer.
inline constexpr uint64_t kBlockFrames = 1024;
// The blocks of a ring hold at least this much audio between the render cycle and the writer.
inline constexpr double kRingSeconds = 2.0;
// The highest stream rate: the rings have a slot for every block a ring can need up to it.
inline constexpr double kMaxRecordingRate = 384000;

// Frames one block holds: the larger of kBlockFrames and the buffer size.
uint64_t block_frames_for(uint64_t buffer_frames);
// Blocks that hold kRingSeconds at `sample_rate`, plus one for the block the render cycle fills
// and one for the block the writer writes.
size_t blocks_for(double sample_rate, uint64_t block_frames);

struct RecordingBlock {
  // Interleaved: frame i, channel ch at i * channels + ch. Only channels * frames values belong
  // to the block; the list may be longer.
  std::vector<float> samples;
  uint64_t channels = 0;  // 0 in a block never written
  uint64_t frames = 0;    // 0 in a block never written

  // Two channels from `left` and `right`; samples beyond either list are 0.
  void write_interleaved(std::span<const float> left, std::span<const float> right, uint64_t n);
  // The selected source channels in list order, then the front-of-house pair. A selected index
  // without a source, or a frame beyond a source's length, gives 0.
  void write_multitrack_with_foh(std::span<const std::vector<float>> sources,
                                 std::span<const uint64_t> selected,
                                 std::span<const float> foh_left, std::span<const float> foh_right,
                                 uint64_t n);

  // Frames of the current width (`channels`) the samples have room for.
  uint64_t capacity() const { return channels == 0 ? 0 : samples.size() / channels; }
  // The same as the two writes above, but m frames added after the `frames` the block holds,
  // without lengthening it: the caller makes sure they fit (frames + m <= capacity()). The sources
  // are read from frame `first` on; `left`, `right` and the front-of-house pair start at the first
  // frame to add.
  void append_interleaved(std::span<const float> left, std::span<const float> right, uint64_t m);
  void append_multitrack_with_foh(std::span<const std::vector<float>> sources, uint64_t first,
                                  std::span<const uint64_t> selected,
                                  std::span<const float> foh_left, std::span<const float> foh_right,
                                  uint64_t m);
};

// The render cycle's side: empty blocks come in through `free_consumer`, written blocks leave
// through `filled_producer`.
struct AudioRingPair {
  ring::Consumer<RecordingBlock> free_consumer;
  ring::Producer<RecordingBlock> filled_producer;
};

// The writer's side: written blocks come in through `filled_consumer`, every block goes back
// through `free_producer`. It also knows the blocks it owns, so that more can be added between
// takes.
struct WriterRingPair {
  ring::Producer<RecordingBlock> free_producer;
  ring::Consumer<RecordingBlock> filled_consumer;
  uint64_t block_samples = 0;  // samples every block was allocated with
  uint64_t block_frames = 0;   // frames a block of the widest layout holds
  size_t blocks = 0;           // blocks that circulate between the two sides

  // Adds blocks, allocated here and at full size, to the free ring until the blocks hold
  // kRingSeconds at `sample_rate` (as far as the rings have slots). Only while no writer runs:
  // this end's owner is the only producer of the free ring.
  void reserve_seconds(double sample_rate);
  // Gives every filled block waiting in the ring back unread (blocks an engine filled after the
  // writer of its take had ended). Only while no writer runs.
  void discard_filled();
};

// Blocks of `channels` channels and block_frames_for(`buffer_frames`) frames, enough for
// kRingSeconds at `sample_rate`, all waiting in the free ring; the filled ring starts empty. Both
// rings have a slot for every block the loop can ever hold, so neither push fails.
std::pair<AudioRingPair, WriterRingPair> create_recording_ring(uint64_t channels,
                                                               double sample_rate = 48000,
                                                               uint64_t buffer_frames = 0);

// Shared (reference-counted) by the server and the render cycle. Flags are relaxed atomics.
// The list of selected inputs is published with release ordering and read with acquire
// ordering. A replaced list is freed only once the render thread cannot be reading it: the
// render side marks its read, the server side frees a replaced list only after it has seen no
// read in progress, and otherwise keeps it until a later publish or the state's release.
class RecordingState {
 public:
  RecordingState();
  ~RecordingState();
  RecordingState(const RecordingState&) = delete;
  RecordingState& operator=(const RecordingState&) = delete;

  std::atomic<uint64_t> selected_count{0};
  // Set by the server when a take starts; cleared by the render cycle once it has handed over the
  // take's last block (store with release ordering; the writer loads it with acquire ordering, so
  // it sees that block in the ring), or by the server when no engine ends the take.
  std::atomic<bool> active{false};
  std::atomic<bool> multitrack{false};
  // Frames of the running take the render cycle could not record for want of a free block. The
  // server clears it when a take starts.
  std::atomic<uint64_t> dropped_frames{0};

  // Server side: sets `selected_count` and publishes `inputs` as the new list.
  void set_selected_inputs(std::vector<uint64_t> inputs);

  // Render side: a read of the current list. Hold it only for the cycle; never null inside.
  class Reader {
   public:
    explicit Reader(const RecordingState& s);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    std::span<const uint64_t> inputs() const { return *list_; }

   private:
    const RecordingState& s_;
    const std::vector<uint64_t>* list_;
  };

 private:
  std::atomic<const std::vector<uint64_t>*> selected_;
  mutable std::atomic<bool> reading_{false};
  std::mutex retired_mu_;  // server side only
  std::vector<const std::vector<uint64_t>*> retired_;
};

}  // namespace nusk_audio_engine::recording
