#include "audio_engine/playback.hpp"

#include <algorithm>
#include <limits>

namespace nusk_audio_engine::playback {

namespace {
std::atomic<uint64_t> g_start_ids{0};

uint64_t track_end(uint64_t offset, uint64_t trim_start, uint64_t trim_end) {
  const uint64_t len = trim_end < trim_start ? 0 : trim_end - trim_start;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return offset > max - len ? max : offset + len;
}
}  // namespace

StartId next_start_id() { return StartId(g_start_ids.fetch_add(1, std::memory_order_relaxed) + 1); }

std::optional<TransportSnapshot> read_transport(const PlaybackState& pb) {
  constexpr auto kAcquire = std::memory_order_acquire;
  // Acquire, here and below: a number seen even comes with every store of the jumps before it, and
  // a value a later jump stored comes with that jump's odd number, which the last load then sees.
  const uint64_t seq = pb.jump_seq.load(kAcquire);
  if (seq % 2 != 0) return std::nullopt;
  TransportSnapshot t;
  t.jump_seq = seq;
  t.position = pb.position.load(kAcquire);
  t.jumped_to = pb.jumped_to.load(kAcquire);
  t.start_jump_seq = pb.start_jump_seq.load(kAcquire);
  t.start_id = pb.start_id.load(kAcquire);
  t.playing = pb.playing.load(kAcquire);
  if (pb.jump_seq.load(std::memory_order_relaxed) != seq) return std::nullopt;
  return t;
}

uint64_t FileTrackBuffer::end_on_timeline() const { return track_end(offset, trim_start, trim_end); }

uint64_t song_length(std::span<const FileTrackBuffer> tracks) {
  uint64_t len = 0;
  for (const auto& t : tracks) len = std::max(len, t.end_on_timeline());
  return len;
}

void fill_track_side(std::span<const float> samples, uint64_t offset, uint64_t trim_start,
                     uint64_t trim_end, uint64_t p, float* dest, uint64_t n) {
  const uint64_t end = track_end(offset, trim_start, trim_end);
  // p + n computed without wrapping: a position near the top of the range has not ended early.
  const bool not_begun = p > std::numeric_limits<uint64_t>::max() - n ? false : p + n <= offset;
  if (not_begun || p >= end) {
    std::fill(dest, dest + n, 0.0f);
    return;
  }
  const uint64_t lead = offset > p ? offset - p : 0;  // < n, as p + n > offset
  std::fill(dest, dest + lead, 0.0f);
  const uint64_t start = trim_start + (p > offset ? p - offset : 0);
  // Frames of this cycle that lie inside the track on the timeline: up to min(n, end - p).
  const uint64_t inside = std::min<uint64_t>(n, end - p);
  // The last source index (exclusive) is the smallest of start - lead + inside, the sample count
  // and trim_end; start - lead + inside never wraps since inside > lead.
  uint64_t stop = start + (inside - lead);
  stop = std::min<uint64_t>(stop, samples.size());
  stop = std::min<uint64_t>(stop, trim_end);
  const uint64_t count = stop > start ? stop - start : 0;
  if (count > 0) std::copy_n(samples.data() + start, count, dest + lead);
  std::fill(dest + lead + count, dest + n, 0.0f);
}

}  // namespace nusk_audio_engine::playback
