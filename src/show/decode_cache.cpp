/*
 * Keeps decoded audio within a byte budget, matching entries by path and rate and then checking
 * the file's size and modification time. bytes_ must stay the sum of the entries' sizes, so each
 * insertion or removal adjusts it as well. clock_ gives every use a higher number, and make_room
 * evicts the lowest among entries outside protected_.
 */
#include "show/decode_cache.hpp"

#include <algorithm>
#include <functional>

#include "audio_engine/file_track.hpp"
#include "show/state/engine_build.hpp"

namespace nusk_ws_server {

uint64_t audio_bytes(const CachedAudio& audio) {
  const uint64_t samples = (audio.left ? audio.left->size() : 0) + (audio.right ? audio.right->size() : 0);
  return samples * sizeof(float);
}

std::optional<DecodeKey> decode_key(const std::filesystem::path& resolved, uint32_t sample_rate) {
  FileStamp stamp = stamp_file(resolved);
  if (!stamp.exists) return std::nullopt;
  return DecodeKey{std::move(stamp.path), sample_rate, stamp.size, stamp.mtime_ns};
}

uint64_t estimated_bytes(const std::filesystem::path& resolved, uint32_t sample_rate) {
  auto probed = nusk_audio_engine::file_track::probe_file(resolved, sample_rate);
  if (!probed.ok()) return 0;
  const uint64_t frame_bytes = (probed->stereo ? 2 : 1) * sizeof(float);
  // Frames are capped before the multiplication so that it cannot overflow: stereo takes 8 bytes a
  // frame, which allows at most 2^45 frames.
  return std::min(probed->frames, kMaxEstimatedBytes / frame_bytes) * frame_bytes;
}

size_t DecodeCache::PathRateHash::operator()(const PathRate& k) const {
  return std::hash<std::string>{}(k.path) ^ (std::hash<uint32_t>{}(k.sample_rate) * 0x9E3779B97F4A7C15ull);
}

const CachedAudio* DecodeCache::find(const DecodeKey& key) const {
  auto it = entries_.find(path_rate(key));
  // A stale entry counts as a miss but stays, with its bytes counted, until insert replaces it or
  // it is evicted.
  if (it == entries_.end() || it->second.file_size != key.file_size || it->second.mtime_ns != key.mtime_ns)
    return nullptr;
  return &it->second.audio;
}

bool DecodeCache::insert(const DecodeKey& key, CachedAudio audio) {
  PathRate id = path_rate(key);
  if (auto it = entries_.find(id); it != entries_.end()) {
    // The existing entry keeps its last use; only touch renews it.
    if (it->second.file_size == key.file_size && it->second.mtime_ns == key.mtime_ns) return true;
    bytes_ -= it->second.bytes;  // the stale version goes whatever happens to the new one
    entries_.erase(it);
  }
  const uint64_t size = audio_bytes(audio);
  // Room is made for a protected file too, but it is stored even when that fails.
  if (!make_room(size) && !protected_.count(id)) return false;
  bytes_ += size;
  entries_.emplace(std::move(id), Entry{key.file_size, key.mtime_ns, std::move(audio), size, ++clock_});
  return true;
}

void DecodeCache::touch(const DecodeKey& key) {
  if (auto it = entries_.find(path_rate(key)); it != entries_.end()) it->second.last_use = ++clock_;
}

void DecodeCache::protect(const std::vector<DecodeKey>& keys) {
  protected_.clear();
  // Protection goes by path and rate, so it also covers files not cached yet and later versions of
  // them. The set must be complete before make_room runs, or the new song's files could be
  // evicted.
  for (const auto& k : keys) protected_.insert(path_rate(k));
  make_room(0);
}

bool DecodeCache::is_protected(const DecodeKey& key) const { return protected_.count(path_rate(key)) != 0; }

bool DecodeCache::make_room(uint64_t incoming) {
  // With a budget of 100, 90 bytes held and 30 incoming, entries go until at most 70 remain.
  while (!fits(incoming)) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (protected_.count(it->first)) continue;
      if (victim == entries_.end() || it->second.last_use < victim->second.last_use) victim = it;
    }
    if (victim == entries_.end()) return false;
    bytes_ -= victim->second.bytes;
    entries_.erase(victim);
  }
  return true;
}

uint64_t DecodeCache::protected_bytes() const {
  uint64_t total = 0;
  for (const auto& id : protected_)
    if (auto it = entries_.find(id); it != entries_.end()) total += it->second.bytes;
  return total;
}

}  // namespace nusk_ws_server
