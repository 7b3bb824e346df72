#pragma once
// The cache of decoded file tracks, held by the server object and used only by the thread that
// owns it (the audio-management thread; once, the start-up thread), so it needs no lock.
//
// The cache has a budget in bytes of decoded samples. The active song's files (the ones the
// running engine plays) are protected: never evicted, and kept even when they alone exceed the
// budget, since the engine holds their samples anyway. Every other entry is evicted least
// recently used first whenever room is needed.
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace nusk_ws_server {

// The decoded samples of one audio file at one sample rate, shared (never copied) by the cache
// and every playback buffer made from them.
struct CachedAudio {
  std::shared_ptr<const std::vector<float>> left;
  std::shared_ptr<const std::vector<float>> right;  // empty for a mono file
  bool stereo = false;
};

// The bytes of samples `audio` holds.
uint64_t audio_bytes(const CachedAudio& audio);

// What identifies one decoding: the resolved path as UTF-8 text (invalid bytes replaced), the
// sample rate in Hz, and the file's size and modification time when it was read, so that a file
// re-written at the same path is decoded again.
struct DecodeKey {
  std::string path;
  uint32_t sample_rate = 0;
  uint64_t file_size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const DecodeKey&) const = default;
};

// The key of a file as it is now: its size and modification time read from the file system.
// Nothing when the file's metadata cannot be read.
std::optional<DecodeKey> decode_key(const std::filesystem::path& resolved, uint32_t sample_rate);

// The bytes of samples the file would decode to at `sample_rate`, from its header; 0 when it
// cannot be read as audio (its decoding fails as well). At most kMaxEstimatedBytes, more than any
// machine holds, so that the estimates of a whole library add up without overflowing.
constexpr uint64_t kMaxEstimatedBytes = uint64_t{1} << 48;
uint64_t estimated_bytes(const std::filesystem::path& resolved, uint32_t sample_rate);

// Decoded file tracks by path and sample rate. An entry holds the size and modification time the
// file had when it was decoded; a lookup matches only when they are still the same, and a newer
// decoding of the same path and rate takes the stale entry's place (buffers already handed to an
// engine stay alive with it).
class DecodeCache {
 public:
  static constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

  DecodeCache() = default;  // without a budget
  explicit DecodeCache(uint64_t budget_bytes) : budget_(budget_bytes) {}

  // The entry for `key`, or null when there is none or it was made from another version of the
  // file. Looking does not count as a use (workers look concurrently).
  const CachedAudio* find(const DecodeKey& key) const;

  // Stores `audio` as the most recently used entry, unless an entry for the same file version
  // exists (then nothing changes); an entry of an older version is replaced. Room is made by
  // evicting least recently used entries; an unprotected entry that does not fit even then is not
  // stored. True when the cache holds `key` afterwards.
  bool insert(const DecodeKey& key, CachedAudio audio);

  // Marks the entry of `key`'s path and rate as the most recently used one.
  void touch(const DecodeKey& key);

  // The active song's files: from now on these paths (at their rates) are never evicted. Replaces
  // the earlier set, whose entries become evictable, and evicts down to the budget.
  void protect(const std::vector<DecodeKey>& keys);
  bool is_protected(const DecodeKey& key) const;

  // Evicts least recently used unprotected entries until `incoming` more bytes fit within the
  // budget; false when they do not fit even with every unprotected entry gone.
  bool make_room(uint64_t incoming);

  size_t size() const { return entries_.size(); }
  uint64_t bytes() const { return bytes_; }
  uint64_t protected_bytes() const;
  uint64_t budget() const { return budget_; }

 private:
  struct PathRate {
    std::string path;
    uint32_t sample_rate = 0;
    bool operator==(const PathRate&) const = default;
  };
  struct PathRateHash {
    size_t operator()(const PathRate& k) const;
  };
  struct Entry {
    uint64_t file_size = 0;
    int64_t mtime_ns = 0;
    CachedAudio audio;
    uint64_t bytes = 0;
    uint64_t last_use = 0;
  };
  static PathRate path_rate(const DecodeKey& key) { return {key.path, key.sample_rate}; }
  bool fits(uint64_t incoming) const { return incoming <= budget_ && bytes_ <= budget_ - incoming; }

  uint64_t budget_ = kUnlimited;
  uint64_t bytes_ = 0;
  uint64_t clock_ = 0;  // the last use handed out
  std::unordered_map<PathRate, Entry, PathRateHash> entries_;
  std::unordered_set<PathRate, PathRateHash> protected_;
};

}  // namespace nusk_ws_server
