// Rebuilding the engine for a song of 8 stereo file tracks of 3 minutes each (16-bit WAV at
// 48 kHz, about 35 MB per file) on the virtual device in step mode, so no audio cycle runs:
// - cold: an empty decode cache, every file is read and decoded (the files themselves sit in the
//   page cache after the first run, so this is decoding, not disk, time);
// - cached: every track comes from the cache, so the rebuild is the stream, mixer, rings and click.
// Times are wall-clock: decoding runs on the data-parallel pool, not on the calling thread.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "../tests/show/engine_wav.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/audio/virtual_device.hpp"
#include "show/nusk_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace vd = nusk_platform::audio::virtual_device;

constexpr uint32_t kRate = 48000;
constexpr int kTracks = 8;
constexpr uint64_t kFrames = uint64_t{kRate} * 180;
const std::string kSong = "Bench Song";

// A temporary HOME holding the song's files, made once and removed at exit.
struct Library {
  fs::path home;
  nusk_core::types::ServerConfig config = nusk_core::types::ServerConfig::default_config();

  Library() {
    std::string tmpl = (fs::temp_directory_path() / "nusk-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    config.stream_config.sample_rate = kRate;
    for (int i = 0; i < kTracks; ++i) {
      const std::string rel = "backtracks/track" + std::to_string(i) + ".wav";
      if (!nusk_test::write_test_wav(nusk_core::paths::song_dir(kSong) / rel, kRate, 2, kFrames)) std::abort();
      config.file_tracks.push_back({"Track " + std::to_string(i), rel});
    }
    vd::reset();
    vd::set_real_devices_enabled(false);
    vd::set_step_mode(vd::kDefaultDevice, true);
    nusk_core::clear_log_sinks();  // the rebuild's log lines are not what is measured
  }
  ~Library() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

Library& library() {
  static Library lib;
  return lib;
}

void check(benchmark::State& state, const nusk_core::Result<nusk_ws_server::EngineHandles>& r) {
  if (!r.ok()) state.SkipWithError(r.error().message.c_str());
  else if (r->song_length_frames != kFrames) state.SkipWithError("wrong song length");
}

void BM_RebuildCold(benchmark::State& state) {
  Library& lib = library();
  for (auto _ : state) {
    auto server = std::make_unique<nusk_ws_server::NuskServer>(nullptr, nullptr, nusk_ws_server::DecodeCache{});
    check(state, server->restart_audio(lib.config, kSong, std::nullopt));
    state.PauseTiming();
    server.reset();  // releasing the engine and the decoded samples is not measured
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RebuildCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RebuildCached(benchmark::State& state) {
  Library& lib = library();
  nusk_ws_server::NuskServer server(nullptr, nullptr, {});
  check(state, server.restart_audio(lib.config, kSong, std::nullopt));
  for (auto _ : state) check(state, server.restart_audio(lib.config, kSong, std::nullopt));
}
BENCHMARK(BM_RebuildCached)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
