// Whether the recording writer keeps up with a large multitrack take: 64 mono inputs plus the
// stereo mix at 48 kHz, written as WAV and as MP3. A feeder thread plays the engine's part (fills
// free blocks, hands them over) in blocks of 1024 frames, as the render cycle hands them over at
// buffer sizes up to 1024 (several cycles to a block), or of 128 frames (one short cycle to a
// block, the smallest pieces the writer can get).
//
// The counter "x_realtime" is seconds of audio written per second of wall time; it must stay
// above 1 for the take to be complete. "x_realtime_cpu" is seconds of audio per second of CPU time
// of the whole process (every thread), which a busy machine disturbs less. Arguments: format (0 WAV, 1 MP3), worker threads for the
// mono files (1: one core; 0: every core) and frames per block.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <thread>

#include <tbb/global_control.h>

#include "show/recording/recording_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace rec = nusk_audio_engine::recording;
using namespace nusk_ws_server;

constexpr uint64_t kInputs = 64;
constexpr uint64_t kChannels = kInputs + 2;
constexpr uint64_t kRate = 48000;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_RecordingWriter(benchmark::State& state) {
  const bool mp3 = state.range(0) == 1;
  const int threads = static_cast<int>(state.range(1));
  const uint64_t block = static_cast<uint64_t>(state.range(2));
  const double seconds = mp3 ? 2.0 : 10.0;
  const uint64_t frames = static_cast<uint64_t>(seconds * kRate);
  std::unique_ptr<tbb::global_control> limit;
  if (threads > 0)
    limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, threads);

  std::string tmpl = (fs::temp_directory_path() / "nusk-bench-rec-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path dir = tmpl;
  // One second of interleaved tones (and one block more, so a block that starts near its end
  // stays inside), copied block by block so the feeder costs little.
  std::vector<float> second((kRate + block) * kChannels);
  for (uint64_t j = 0; j < kRate + block; ++j)
    for (uint64_t c = 0; c < kChannels; ++c)
      second[j * kChannels + c] = 0.25f * static_cast<float>(std::sin(2 * M_PI * (100.0 + 10.0 * c) * j / kRate));
  double audio = 0, wall = 0, cpu = 0;
  for (auto _ : state) {
    auto [engine, writer] = rec::create_recording_ring(kChannels);
    auto rs = std::make_shared<rec::RecordingState>();
    rs->active = true;
    WriterJob job;
    const char* ext = mp3 ? ".mp3" : ".wav";
    for (uint64_t i = 0; i < kInputs; ++i) job.paths.push_back(dir / ("in" + std::to_string(i) + ext));
    job.paths.push_back(dir / (std::string("mix") + ext));
    job.format = mp3 ? "mp3" : "wav";
    job.rings = std::move(writer);
    job.state = rs;
    job.mono_count = kInputs;
    job.sample_rate = kRate;

    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = process_cpu_seconds();
    auto handle = start_recording_writer(std::move(job));
    for (uint64_t done = 0; done < frames; done += block) {
      rec::RecordingBlock b;
      // The writer holds every block: wait without taking a core from it.
      while (!engine.free_consumer.pop(b)) std::this_thread::sleep_for(std::chrono::microseconds(100));
      b.channels = kChannels;
      b.frames = block;
      std::copy_n(second.begin() + (done % kRate) * kChannels, block * kChannels, b.samples.begin());
      while (!engine.filled_producer.push(std::move(b))) std::this_thread::yield();
    }
    rs->active = false;
    auto result = handle.wait_for(std::chrono::minutes(10));
    const auto t1 = std::chrono::steady_clock::now();
    cpu += process_cpu_seconds() - c0;
    if (!result || result->files.size() != kInputs + 1) state.SkipWithError("take incomplete");
    wall += std::chrono::duration<double>(t1 - t0).count();
    audio += seconds;
    state.PauseTiming();
    for (auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.counters["x_realtime"] = wall > 0 ? audio / wall : 0;
  state.counters["x_realtime_cpu"] = cpu > 0 ? audio / cpu : 0;
  state.SetLabel(std::string(mp3 ? "mp3" : "wav") + (threads == 1 ? ", one core" : ", all cores") + ", blocks of " +
                 std::to_string(block));
}

BENCHMARK(BM_RecordingWriter)
    ->ArgsProduct({{0, 1}, {1, 0}, {1024, 128}})
    ->ArgNames({"mp3", "threads", "block"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
