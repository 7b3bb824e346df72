#include "audio_engine/recording.hpp"

namespace nusk_audio_engine::recording {

void RecordingBlock::write_interleaved(std::span<const float> left, std::span<const float> right,
                                       uint64_t n) {
  channels = 2;
  frames = n;
  if (samples.size() < 2 * n) samples.resize(2 * n, 0.0f);
  for (uint64_t i = 0; i < n; ++i) {
    samples[2 * i] = i < left.size() ? left[i] : 0.0f;
    samples[2 * i + 1] = i < right.size() ? right[i] : 0.0f;
  }
}

void RecordingBlock::write_multitrack_with_foh(std::span<const std::vector<float>> sources,
                                               std::span<const uint64_t> selected,
                                               std::span<const float> foh_left,
                                               std::span<const float> foh_right, uint64_t n) {
  const uint64_t s = selected.size();
  const uint64_t w = s + 2;
  channels = w;
  frames = n;
  if (samples.size() < n * w) samples.resize(n * w, 0.0f);
  for (uint64_t i = 0; i < n; ++i) {
    float* frame = samples.data() + i * w;
    for (uint64_t q = 0; q < s; ++q) {
      const uint64_t idx = selected[q];
      frame[q] = idx < sources.size() && i < sources[idx].size() ? sources[idx][i] : 0.0f;
    }
    frame[s] = i < foh_left.size() ? foh_left[i] : 0.0f;
    frame[s + 1] = i < foh_right.size() ? foh_right[i] : 0.0f;
  }
}

std::pair<AudioRingPair, WriterRingPair> create_recording_ring(uint64_t channels) {
  auto [free_p, free_c] = ring::make_ring<RecordingBlock>(kRecordingRingSlots);
  auto [filled_p, filled_c] = ring::make_ring<RecordingBlock>(kRecordingRingSlots);
  for (size_t i = 0; i < kRecordingRingSlots; ++i) {
    RecordingBlock b;
    b.samples.assign(channels * kBlockFrames, 0.0f);
    (void)free_p.push(std::move(b));
  }
  return {AudioRingPair{std::move(free_c), std::move(filled_p)},
          WriterRingPair{std::move(free_p), std::move(filled_c)}};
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
  s_.reading_.store(true, std::memory_order_seq_cst);
  list_ = s_.selected_.load(std::memory_order_seq_cst);  // acquire included
}

RecordingState::Reader::~Reader() { s_.reading_.store(false, std::memory_order_seq_cst); }

}  // namespace nusk_audio_engine::recording
