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
#include <vector>

#include "audio_engine/control.hpp"
#include "audio_engine/playback.hpp"
#include "audio_engine/recording.hpp"
#include "audio_engine/stream.hpp"
#include "core/result.hpp"
#include "core/tempo.hpp"
#include "core/types.hpp"
#include "show/click.hpp"
#include "show/decode_cache.hpp"
#include "show/state/engine_build.hpp"

namespace nusk_ws_server {

struct ServerState;

// A configured sample rate as a whole number of hertz: truncated toward zero, negative or NaN as
// 0, beyond the range as the largest value.
uint32_t rate_u32(double rate);

// What a successful engine rebuild hands back, for the caller to install in the server state.
struct EngineHandles {
  nusk_audio_engine::stream::ControlProducer control;
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> playback;
  std::shared_ptr<nusk_audio_engine::recording::RecordingState> recording;
  nusk_audio_engine::recording::WriterRingPair writer_ring;
  uint64_t song_length_frames = 0;  // the file tracks' length, at the running rate
  double sample_rate = 0;  // Hz, the rate the stream runs at
  EngineBuild build;       // what the engine was built from
  // Whether the stream's devices are known to have stopped serving it (for any thread).
  std::shared_ptr<const nusk_audio_engine::stream::StreamWatch> stream;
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

// Before the settings' file tracks are decoded for the engine: they become the cache's protected
// (active) files, and least recently used entries of other songs are evicted until the files the
// cache lacks fit within its budget, by the size their headers announce.
void prepare_cache_for(DecodeCache& cache, const nusk_core::types::ServerConfig& config,
                       std::string_view song_name);

// After: the tracks just decoded are stored (the active song's, so whatever the budget) and the
// ones taken from the cache become the most recently used.
void keep_decoded(DecodeCache& cache, const DecodedTracks& decoded);

struct StartedEngine {
  std::unique_ptr<nusk_audio_engine::stream::AudioStream> stream;
  EngineHandles handles;
  std::optional<RunningClick> click;
};

// Builds an engine for `config` and starts it. Everything it plays is made at the rate the
// output device runs at (the configured rate only stands in when the device's cannot be read):
// the mixer, the file tracks (decoded through the cache, new decodings added to it) and the
// click; the recording rings are new. With `panic` the mixer starts in panic, silent from the
// first cycle. Settings outside the stream limits are refused before anything is built. Errors are
// returned, not logged.
nusk_core::Result<StartedEngine> start_engine(const nusk_core::types::ServerConfig& config,
                                             std::string_view song_name,
                                             const std::optional<nusk_core::tempo::ParsedTempoMap>& tempo_map,
                                             DecodeCache& cache, bool panic = false);

class NuskServer {
 public:
  NuskServer(std::shared_ptr<ServerState> state,
             std::unique_ptr<nusk_audio_engine::stream::AudioStream> stream, DecodeCache cache);

  // Tears the running stream down, then builds and starts a new engine for `config`
  // (start_engine). The configuration's tracks become the cache's active song: what is not cached
  // is decoded, evicting other songs' entries to stay within the budget. With `panic` the new
  // engine is silent from its first cycle (the panic flag is on). On failure no stream runs and the
  // error is returned (not logged); decodings already made stay in the cache.
  nusk_core::Result<EngineHandles> restart_audio(
      const nusk_core::types::ServerConfig& config, std::string_view song_name,
      const std::optional<nusk_core::tempo::ParsedTempoMap>& tempo_map, bool panic = false);

  std::shared_ptr<ServerState> state;
  std::unique_ptr<nusk_audio_engine::stream::AudioStream> stream;  // none when no engine runs
  DecodeCache cache;
  std::optional<RunningClick> click;  // the running engine's click, when it has one
};

}  // namespace nusk_ws_server
