/*
 * Carries recorded audio from the render cycle to the writer in interleaved blocks that circulate
 * through two rings, and publishes the list of inputs to record. Empty blocks wait in the free
 * ring; the render cycle fills one by appending and pushes it to the filled ring, and the writer's
 * side sends it back. Blocks get their full size before they enter the free ring, so appending
 * needs no allocation. The input list is swapped by pointer, and a replaced list is kept while a
 * read is in progress.
 */
#include "audio_engine/recording.hpp"

#include <algorithm>
#include <cmath>

namespace nusk_audio_engine::recording {

uint64_t block_frames_for(uint64_t buffer_frames) { return std::max(kBlockFrames, buffer_frames); }

size_t blocks_for(double sample_rate, uint64_t block_frames) {
  const double rate = sample_rate > 0 ? std::min(sample_rate, kMaxRecordingRate) : 0;  // NaN: 0
  const double frames = static_cast<double>(std::max<uint64_t>(block_frames, 1));
  // At 48000 Hz and 1024 frames, 2 * 48000 / 1024 = 93.75 rounds up to 94, and the two extra
  // blocks make 96. A rate of 0 leaves just those 2.
  return static_cast<size_t>(std::ceil(kRingSeconds * rate / frames)) + 2;
}

void RecordingBlock::write_interleaved(std::span<const float> left, std::span<const float> right,
                                       uint64_t n) {
  channels = 2;
  frames = 0;
  if (samples.size() < 2 * n) samples.resize(2 * n, 0.0f);
  append_interleaved(left, right, n);
}

void RecordingBlock::write_multitrack_with_foh(std::span<const std::vector<float>> sources,
                                               std::span<const uint64_t> selected,
                                               std::span<const float> foh_left,
                                               std::span<const float> foh_right, uint64_t n) {
  channels = selected.size() + 2;
  frames = 0;
  if (samples.size() < n * channels) samples.resize(n * channels, 0.0f);
  append_multitrack_with_foh(sources, 0, selected, foh_left, foh_right, n);
}

void RecordingBlock::append_interleaved(std::span<const float> left, std::span<const float> right,
                                        uint64_t m) {
  float* out = samples.data() + 2 * frames;
  for (uint64_t i = 0; i < m; ++i) {
    out[2 * i] = i < left.size() ? left[i] : 0.0f;
    out[2 * i + 1] = i < right.size() ? right[i] : 0.0f;
  }
  frames += m;
}

void RecordingBlock::append_multitrack_with_foh(std::span<const std::vector<float>> sources,
                                                uint64_t first, std::span<const uint64_t> selected,
                                                std::span<const float> foh_left,
                                                std::span<const float> foh_right, uint64_t m) {
  const uint64_t s = selected.size();
  const uint64_t w = s + 2;
  float* out = samples.data() + frames * w;
  for (uint64_t i = 0; i < m; ++i) {
    float* frame = out + i * w;
    // The sources hold the whole cycle and are read from `first`; the front-of-house spans already
    // start at the first frame to add, so they take plain `i`.
    const uint64_t src = first + i;
    for (uint64_t q = 0; q < s; ++q) {
      const uint64_t idx = selected[q];
      frame[q] = idx < sources.size() && src < sources[idx].size() ? sources[idx][src] : 0.0f;
    }
    frame[s] = i < foh_left.size() ? foh_left[i] : 0.0f;
    frame[s + 1] = i < foh_right.size() ? foh_right[i] : 0.0f;
  }
  frames += m;
}

std::pair<AudioRingPair, WriterRingPair> create_recording_ring(uint64_t channels, double sample_rate,
                                                               uint64_t buffer_frames) {
  const uint64_t frames = block_frames_for(buffer_frames);
  // Room for the highest rate a later stream may run at; the blocks themselves follow this rate.
  const size_t slots = blocks_for(kMaxRecordingRate, frames);
  auto [free_p, free_c] = ring::make_ring<RecordingBlock>(slots);
  auto [filled_p, filled_c] = ring::make_ring<RecordingBlock>(slots);
  // Ten channels of 1024 frames give blocks of 10240 samples, which a two-channel take fills with
  // 5120 frames. The block count starts at 0 and reserve_seconds raises it.
  WriterRingPair writer{std::move(free_p), std::move(filled_c), channels * frames, frames, 0};
  writer.reserve_seconds(sample_rate);
  return {AudioRingPair{std::move(free_c), std::move(filled_p)}, std::move(writer)};
}

void WriterRingPair::reserve_seconds(double sample_rate) {
  if (!free_producer) return;
  // Blocks are only ever added: a lower rate than before wants fewer than already circulate, so
  // the loop does not run.
  const size_t want = std::min(blocks_for(sample_rate, block_frames), free_producer.capacity());
  while (blocks < want) {
    RecordingBlock b;
    b.samples.assign(block_samples, 0.0f);
    if (!free_producer.push(std::move(b))) break;
    ++blocks;
  }
}

void WriterRingPair::discard_filled() {
  if (!filled_consumer || !free_producer) return;
  RecordingBlock b;
  while (filled_consumer.pop(b)) {
    // The old samples stay in place; a count of 0 means none of them belong to the block.
    b.frames = 0;
    (void)free_producer.push(std::move(b));
  }
}

RecordingState::RecordingState() : selected_(new std::vector<uint64_t>()) {}

RecordingState::~RecordingState() {
  delete selected_.load(std::memory_order_relaxed);
  for (auto* l : retired_) delete l;
}

void RecordingState::set_selected_inputs(std::vector<uint64_t> inputs) {
  auto* fresh = new std::vector<uint64_t>(std::move(inputs));
  std::lock_guard lock(retired_mu_);
  selected_count.store(fresh->size(), std::memory_order_relaxed);
  // Sequentially consistent exchange and check: a render read that began before the exchange
  // either still shows in `reading_`, or it has finished; a read that begins later sees `fresh`.
  retired_.push_back(selected_.exchange(fresh, std::memory_order_seq_cst));
  if (!reading_.load(std::memory_order_seq_cst)) {
    for (auto* l : retired_) delete l;
    retired_.clear();
  }
}

RecordingState::Reader::Reader(const RecordingState& s) : s_(s) {
  // The flag must be up before the pointer is loaded, or a publish between the two steps could see
  // no read and free the list just loaded. It is one flag, not a count, so only one Reader may
  // exist at a time: the first to end would clear it for both.
  s_.reading_.store(true, std::memory_order_seq_cst);
  list_ = s_.selected_.load(std::memory_order_seq_cst);  // acquire included
}

RecordingState::Reader::~Reader() { s_.reading_.store(false, std::memory_order_seq_cst); }

}  // namespace nusk_audio_engine::recording
