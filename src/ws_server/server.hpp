#pragma once
// The server object: the shared server state, the running audio stream and the cache of decoded
// file tracks. Only the audio-management thread (once, the start-up thread) uses the stream and
// the cache, so they need no lock. Rebuilding the engine tears the old stream down, builds the
// mixer, decodes the file tracks (in parallel, reusing the cache), makes the recording rings and
// the click, and starts a new stream.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "audio_engine/control.hpp"
#include "audio_engine/playback.hpp"
#include "audio_engine/recording.hpp"
#include "audio_engine/stream.hpp"
#include "core/result.hpp"
#include "core/tempo.hpp"
#include "core/types.hpp"
#include "ws_server/click.hpp"
#include "ws_server/engine_build.hpp"

namespace nusk_ws_server {

struct ServerState;

// A configured sample rate as a whole number of hertz: truncated toward zero, negative or NaN as
// 0, beyond the range as the largest value.
uint32_t rate_u32(double rate);

// The decoded samples of one audio file at one sample rate, shared (never copied) by the cache
// and every playback buffer made from them.
struct CachedAudio {
  std::shared_ptr<const std::vector<float>> left;
  std::shared_ptr<const std::vector<float>> right;  // empty for a mono file
  bool stereo = false;
};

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

// Decoded file tracks by path and sample rate. An entry holds the size and modification time the
// file had when it was decoded; a lookup matches only when they are still the same, and a newer
// decoding of the same path and rate takes the stale entry's place (buffers already handed to an
// engine stay alive with it).
class DecodeCache {
 public:
  // The entry for `key`, or null when there is none or it was made from another version of the file.
  const CachedAudio* find(const DecodeKey& key) const;
  // Stores `audio` unless an entry for the same file version exists; replaces an entry of an
  // older version.
  void insert(const DecodeKey& key, CachedAudio audio);
  size_t size() const { return entries_.size(); }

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
  };
  std::unordered_map<PathRate, Entry, PathRateHash> entries_;
};

// The key of a file as it is now: its size and modification time read from the file system.
// Nothing when the file's metadata cannot be read.
std::optional<DecodeKey> decode_key(const std::filesystem::path& resolved, uint32_t sample_rate);

// What a successful engine rebuild hands back, for the caller to install in the server state.
struct EngineHandles {
  nusk_audio_engine::stream::ControlProducer control;
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> playback;
  std::shared_ptr<nusk_audio_engine::recording::RecordingState> recording;
  nusk_audio_engine::recording::WriterRingPair writer_ring;
  uint64_t song_length_frames = 0;  // the file tracks' length, at the running rate
  double sample_rate = 0;  // Hz, the rate the stream runs at
  EngineBuild build;       // what the engine was built from
};

// The click of a running engine, which the audio-management loop feeds while the song plays.
struct RunningClick {
  std::shared_ptr<nusk_audio_engine::click::ClickFeed> feed;
  audio::ClickPlan plan;
};

struct DecodedTracks {
  // One buffer per file track of the settings, in their order; a track without a file or whose
  // file cannot be decoded is an empty buffer.
  std::vector<nusk_audio_engine::playback::FileTrackBuffer> buffers;
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> playback;  // all zero
  uint64_t song_length = 0;  // frames: the largest end of a track on the timeline
  // The key each buffer was decoded (or found in the cache) under; nothing for an empty buffer.
  std::vector<std::optional<DecodeKey>> keys;
};

// Decodes the settings' file tracks at their sample rate (fraction dropped), in parallel, taking
// what the cache holds instead of decoding it again; relative paths are resolved in the song's
// folder. Blocks until every track is done; logs one line per track and the total time. The
// cache is only read.
DecodedTracks decode_file_tracks(const nusk_core::types::ServerConfig& config,
                                 std::string_view song_name, const DecodeCache& cache);

struct StartedEngine {
  std::unique_ptr<nusk_audio_engine::stream::AudioStream> stream;
  EngineHandles handles;
  std::optional<RunningClick> click;
};

// Builds an engine for `config` and starts it. Everything it plays is made at the rate the
// output device runs at (the configured rate only stands in when the device's cannot be read):
// the mixer, the file tracks (decoded through the cache, new decodings added to it) and the
// click; the recording rings are new. Settings outside the stream limits are refused before
// anything is built. Errors are returned, not logged.
nusk_core::Result<StartedEngine> start_engine(const nusk_core::types::ServerConfig& config,
                                             std::string_view song_name,
                                             const std::optional<nusk_core::tempo::ParsedTempoMap>& tempo_map,
                                             DecodeCache& cache);

class NuskServer {
 public:
  NuskServer(std::shared_ptr<ServerState> state,
             std::unique_ptr<nusk_audio_engine::stream::AudioStream> stream, DecodeCache cache);

  // Tears the running stream down, then builds and starts a new engine for `config`
  // (start_engine). On failure no stream runs and the error is returned (not logged); decodings
  // already made stay in the cache.
  nusk_core::Result<EngineHandles> restart_audio(
      const nusk_core::types::ServerConfig& config, std::string_view song_name,
      const std::optional<nusk_core::tempo::ParsedTempoMap>& tempo_map);

  std::shared_ptr<ServerState> state;
  std::unique_ptr<nusk_audio_engine::stream::AudioStream> stream;  // none when no engine runs
  DecodeCache cache;
  std::optional<RunningClick> click;  // the running engine's click, when it has one
};

}  // namespace nusk_ws_server
