/*
 * Builds, starts and replaces the audio engine. A restart drops the running stream and click, then
 * start_engine settles on a sample rate, makes room in the decode cache, decodes the file tracks
 * in parallel and stores the results before the stream takes the buffers over. Sample data is
 * shared by pointer between the cache and the buffers, so a cache hit copies no audio. The cache
 * is only read while the parallel decoding runs; the changes to it happen before and after.
 */
#include "show/nusk_server.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "audio_engine/file_track.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "show/mixer_build.hpp"
#include "show/click.hpp"
#include "show/parallel.hpp"

namespace nusk_ws_server {

namespace {

using nusk_audio_engine::playback::FileTrackBuffer;
using nusk_audio_engine::playback::PlaybackState;
using nusk_core::LogLevel;
using nusk_core::types::FileTrackConfig;
using nusk_core::types::ServerConfig;

constexpr std::string_view kTarget = "nusk_ws_server::audio";

// Seconds to frames: negative values and NaN are 0, halves round away from zero, values beyond
// the range give the largest frame.
uint64_t secs_to_frames(double secs, double rate) {
  // For example, 1.5 s at 44100 Hz gives 66150 frames.
  const double f = std::round(secs * rate);
  // Written as a negated comparison so that NaN, which fails every comparison, also ends up here.
  if (!(f > 0)) return 0;
  // The constant is 2^64; converting a double that large to uint64_t would be undefined, so it is
  // caught before the cast.
  if (f >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(f);
}

// One track's outcome; the key stays empty unless the buffer was filled, which is how keep_decoded
// knows what not to store.
struct TrackResult {
  FileTrackBuffer buffer;
  std::optional<DecodeKey> key;
};

// Converts the track's times to frames at the engine's rate. They are worked out on each build and
// never cached, so changing an offset or a trim needs no new decoding.
void place(FileTrackBuffer& b, const FileTrackConfig& t, uint64_t length, double rate) {
  b.offset = t.offset_secs ? secs_to_frames(*t.offset_secs, rate) : 0;
  b.trim_start = t.trim_start_secs ? secs_to_frames(*t.trim_start_secs, rate) : 0;
  // An end beyond the audio is cut to its length: at 48000 Hz, 12 s on a 10 s file is 576000
  // frames and becomes 480000. Without a setting the track runs to its last frame.
  b.trim_end = t.trim_end_secs ? std::min(length, secs_to_frames(*t.trim_end_secs, rate)) : length;
}

// Runs on several threads at once, so it only reads its arguments and reports through its return
// value. A track without a path or with a failed decode gives an empty result rather than an
// error, so one bad file does not stop the engine from being built.
TrackResult decode_track(const FileTrackConfig& t, std::string_view song_name, uint32_t rate,
                         const DecodeCache& cache) {
  TrackResult r;
  if (t.file_path.empty()) {
    nusk_core::logf(LogLevel::Warn, kTarget, "File track '{}' has no file path, skipping", t.name);
    return r;
  }
  const auto resolved = nusk_core::paths::resolve_song_path(song_name, t.file_path);
  const double rate_f = rate;
  // The key is taken before the file is read: a file changed while it is decoded is decoded again
  // by the next rebuild.
  const std::optional<DecodeKey> key = decode_key(resolved, rate);
  FileTrackBuffer& b = r.buffer;
  // Without a key the cache is not consulted, and the file is decoded every time.
  if (const CachedAudio* hit = key ? cache.find(*key) : nullptr) {
    b.left = hit->left;
    b.right = hit->right;
    b.stereo = hit->stereo;
    const uint64_t length = b.left->size();
    place(b, t, length, rate_f);
    r.key = key;
    nusk_core::logf(LogLevel::Info, kTarget,
                    "File track '{}' loaded from cache ({} samples, {}, offset={}, trim={}..{})", t.name,
                    length, b.stereo ? "stereo" : "mono", b.offset, b.trim_start, b.trim_end);
    return r;
  }
  auto decoded = nusk_audio_engine::file_track::decode_file(resolved, rate);
  if (!decoded.ok()) {
    nusk_core::logf(LogLevel::Error, kTarget, "Failed to decode file track '{}' ({}): {}", t.name,
                    t.file_path, decoded.error().to_string());
    return r;
  }
  // Read before the samples are moved out of decoded below, after which the vector's size no
  // longer tells the length.
  const uint64_t length = decoded->left.size();
  b.stereo = decoded->stereo;
  b.left = std::make_shared<const std::vector<float>>(std::move(decoded->left));
  b.right = std::make_shared<const std::vector<float>>(std::move(decoded->right));
  place(b, t, length, rate_f);
  r.key = key;
  nusk_core::logf(LogLevel::Info, kTarget,
                  "Decoded file track '{}': {:.1f}s ({} samples, {}, offset={}, trim={}..{})", t.name,
                  decoded->duration_secs, length, b.stereo ? "stereo" : "mono", b.offset, b.trim_start,
                  b.trim_end);
  return r;
}

}  // namespace

DecodedTracks decode_file_tracks(const ServerConfig& config, std::string_view song_name,
                                 const DecodeCache& cache) {
  const uint32_t rate = rate_u32(config.stream_config.sample_rate);
  const auto start = std::chrono::steady_clock::now();
  const auto& tracks = config.file_tracks;
  // Sized in advance so that each parallel call writes only its own element: no lock is needed,
  // and the results keep the order of the settings whichever track finishes first.
  std::vector<TrackResult> results(tracks.size());
  parallel::for_each_index(tracks.size(), [&](size_t i) {
    results[i] = decode_track(tracks[i], song_name, rate, cache);
  });
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  nusk_core::logf(LogLevel::Info, kTarget, "Decoded {} file tracks in {:.0f}ms", tracks.size(),
                  elapsed.count());

  DecodedTracks out;
  out.buffers.reserve(results.size());
  out.keys.reserve(results.size());
  for (auto& r : results) {
    out.buffers.push_back(std::move(r.buffer));
    out.keys.push_back(std::move(r.key));
  }
  out.song_length = nusk_audio_engine::playback::song_length(out.buffers);
  out.playback = std::make_shared<PlaybackState>();
  return out;
}

// Must run before decoding, and with the same config and song name, so that the paths and keys
// match those decode_track computes.
void prepare_cache_for(DecodeCache& cache, const ServerConfig& config, std::string_view song_name) {
  const uint32_t rate = rate_u32(config.stream_config.sample_rate);
  std::vector<DecodeKey> active;
  std::vector<std::filesystem::path> missing;
  for (const auto& t : config.file_tracks) {
    if (t.file_path.empty()) continue;
    const auto resolved = nusk_core::paths::resolve_song_path(song_name, t.file_path);
    const auto key = decode_key(resolved, rate);
    if (key) active.push_back(*key);
    // A file without a key cannot be looked up, so it counts as missing. An uncached file used by
    // two tracks is listed, and its size counted, twice.
    if (!key || !cache.find(*key)) missing.push_back(resolved);
  }
  // Protection comes before make_room, so that the eviction does not take entries this song is
  // about to use.
  cache.protect(active);
  uint64_t incoming = 0;
  for (const auto& path : missing) incoming += estimated_bytes(path, rate);
  cache.make_room(incoming);
}

// Has to run while the buffers are still in decoded, which means before start_engine moves them
// into the stream. Doing it before the start also keeps the decodings when the start fails.
void keep_decoded(DecodeCache& cache, const DecodedTracks& decoded) {
  for (size_t i = 0; i < decoded.buffers.size() && i < decoded.keys.size(); ++i) {
    const FileTrackBuffer& b = decoded.buffers[i];
    if (!decoded.keys[i] || !b.left || b.left->empty()) continue;
    // When two tracks share a file, the first stores it and the second finds the key and only
    // marks it as used.
    if (cache.find(*decoded.keys[i]))
      cache.touch(*decoded.keys[i]);
    else
      cache.insert(*decoded.keys[i], CachedAudio{b.left, b.right, b.stereo});
  }
}

// The click member starts out empty here; a click that belongs to the given stream has to be
// assigned afterwards.
NuskServer::NuskServer(std::shared_ptr<ServerState> state_,
                       std::unique_ptr<nusk_audio_engine::stream::AudioStream> stream_,
                       DecodeCache cache_)
    : state(std::move(state_)), stream(std::move(stream_)), cache(std::move(cache_)) {}

nusk_core::Result<StartedEngine> start_engine(const ServerConfig& config, std::string_view song_name,
                                             const std::optional<nusk_core::tempo::ParsedTempoMap>& tempo_map,
                                             DecodeCache& cache, bool panic) {
  namespace engine = nusk_audio_engine;
  // The stream settings carry the top-level mappings; settings no device can run are refused
  // before anything is allocated for them.
  nusk_core::audio_types::StreamConfig settings = config.stream_config;
  settings.input_mapping = config.input_mapping;
  settings.output_mapping = config.output_mapping;
  if (auto checked = engine::stream::check_stream_config(settings); !checked.ok()) return checked.take_error();

  // The rate the device runs at; the stream is started with the stored settings, so it still
  // reports a device rate that differs from them.
  double rate = engine::stream::device_sample_rate(settings);
  // NaN fails both comparisons, so it falls back to the configured rate just like a value outside
  // the limits.
  if (!(rate >= engine::stream::kMinSampleRate && rate <= engine::stream::kMaxSampleRate))
    rate = settings.sample_rate;
  // Runs at most twice: only the first attempt may be repeated for a changed rate. After the
  // second, the stream is accepted at whatever rate it reports, so a device that keeps changing
  // cannot loop forever.
  for (int attempt = 0;; ++attempt) {
    // A copy carries the running rate to the builders while settings keeps the stored one. With
    // 48000 configured and a device at 44100, tracks and click are made at 44100, but the stream
    // is still started with 48000.
    ServerConfig at_rate = config;
    at_rate.stream_config.sample_rate = rate;

    // Mixer, file tracks (the cache's active song), and the new decodings into the cache.
    auto mixer = audio::build_mixer(at_rate);
    // The render cycle mixes live inputs even while stopped: a panic holds from the first cycle.
    mixer.panic = panic;
    prepare_cache_for(cache, at_rate, song_name);
    DecodedTracks decoded = decode_file_tracks(at_rate, song_name, cache);
    keep_decoded(cache, decoded);

    // Recording state and rings, and the click.
    auto recording = std::make_shared<engine::recording::RecordingState>();
    auto [render_ring, writer_ring] = engine::recording::create_recording_ring(
        config.channel_names.size() + config.file_tracks.size() + 2, rate, settings.buffer_size);
    auto click = audio::build_click_generator(at_rate, tempo_map, decoded.song_length);
    std::optional<RunningClick> running_click;
    // The feed is taken now because click itself is moved into the stream below; the management
    // loop then feeds the same object the stream plays from.
    if (click) running_click = RunningClick{click->feed, audio::click_plan(at_rate, tempo_map)};

    // Start; on failure everything built above is released with the moved-in arguments.
    auto started = engine::stream::AudioStream::start(settings, std::move(mixer), std::move(decoded.buffers),
                                                      decoded.playback, recording, std::move(render_ring),
                                                      std::move(click));
    if (!started.ok()) return started.take_error();
    if (started->sample_rate != rate && attempt == 0) {
      // The device changed its rate between the look and the start: build again at its rate.
      rate = started->sample_rate;
      // The stream at the wrong rate is gone before the next attempt starts another one. Its
      // buffers went with it, so the tracks are decoded again under keys for the new rate.
      started->stream.reset();
      continue;
    }
    StartedEngine out;
    out.handles.control = std::move(started->control);
    out.handles.playback = std::move(decoded.playback);
    out.handles.recording = std::move(recording);
    out.handles.writer_ring = std::move(writer_ring);
    out.handles.song_length_frames = decoded.song_length;
    out.handles.sample_rate = started->sample_rate;
    // Records the configuration as it was passed in, not the copy with the adjusted rate; the
    // running rate is stored beside it.
    out.handles.build = EngineBuild{config, std::string(song_name), engine_files(config, song_name),
                                    decoded.song_length, started->sample_rate};
    // Must come before the next line, which moves the stream away and leaves the pointer null.
    out.handles.stream = started->stream->watch();
    out.stream = std::move(started->stream);
    out.click = std::move(running_click);
    return out;
  }
}

nusk_core::Result<EngineHandles> NuskServer::restart_audio(
    const ServerConfig& config, std::string_view song_name,
    const std::optional<nusk_core::tempo::ParsedTempoMap>& tempo_map, bool panic) {
  // The old engine goes first: silence from its next cycle, then its units stop.
  if (stream) {
    stream->running->store(false);
    stream.reset();
  }
  // Dropped before the build, so that a failed start leaves neither a stream nor an old click feed
  // behind.
  click.reset();
  auto started = start_engine(config, song_name, tempo_map, cache, panic);
  if (!started.ok()) return started.take_error();
  stream = std::move(started->stream);
  click = std::move(started->click);
  return std::move(started->handles);
}

// Both range checks come before the cast, which would be undefined for a value that does not fit;
// 44100.9 becomes 44100.
uint32_t rate_u32(double rate) {
  if (!(rate > 0)) return 0;
  if (rate >= 4294967296.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(rate);
}

}  // namespace nusk_ws_server
