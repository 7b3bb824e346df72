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

inline constexpr size_t kRecordingRingSlots = 64;
inline constexpr size_t kBlockFrames = 1024;  // frames a new block is sized for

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
};

// The render cycle's side: empty blocks come in through `free_consumer`, written blocks leave
// through `filled_producer`.
struct AudioRingPair {
  ring::Consumer<RecordingBlock> free_consumer;
  ring::Producer<RecordingBlock> filled_producer;
};

// The writer's side: written blocks come in through `filled_consumer`, every block goes back
// through `free_producer`.
struct WriterRingPair {
  ring::Producer<RecordingBlock> free_producer;
  ring::Consumer<RecordingBlock> filled_consumer;
};

// Two rings of 64 slots; 64 blocks of channels * 1024 zeros wait in the free ring.
std::pair<AudioRingPair, WriterRingPair> create_recording_ring(uint64_t channels);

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
  std::atomic<bool> active{false};
  std::atomic<bool> multitrack{false};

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
