// The render cycle at 48 kHz with 128-frame cycles: 8, 32 and 64 input channels into 4 and 8
// buses, every send active, effects off and all three on. Reported as time per sample per
// channel ("per_sample_ch"), which stays comparable across channel counts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio_engine/control.hpp"
#include "audio_engine/realtime.hpp"
#include "audio_engine/render.hpp"

namespace {

using namespace nusk_audio_engine;
using CM = stream::ControlMessage;

constexpr float kRate = 48000.0f;
constexpr uint64_t kFrames = 128;

void BM_RenderCycle(benchmark::State& state) {
  const uint64_t channels = static_cast<uint64_t>(state.range(0));
  const uint64_t buses = static_cast<uint64_t>(state.range(1));
  const bool effects_on = state.range(2) != 0;
  realtime::enable_flush_to_zero();

  render::RenderContext ctx;
  ctx.mixer = mixer::Mixer(kRate, kFrames);
  for (uint64_t b = 0; b < buses; ++b) {
    ctx.mixer.add_bus("Bus " + std::to_string(b));
    ctx.output_mapping.push_back({2 * b, true});
  }
  for (uint64_t c = 0; c < channels; ++c) {
    ctx.mixer.add_channel("In " + std::to_string(c));
    ctx.input_mapping.push_back({c, false});
  }
  ctx.output_channels = 2 * buses;
  ctx.running = std::make_shared<std::atomic<bool>>(true);
  ctx.playback = std::make_shared<playback::PlaybackState>();
  ctx.recording = std::make_shared<recording::RecordingState>();
  ctx.input_buffer = std::make_shared<stream::SharedInputBuffer>(channels, kFrames);
  auto [control, consumer] = stream::make_control_ring();
  ctx.control_consumer = std::move(consumer);
  auto [meters, meter_reader] = stream::make_meter_ring();
  ctx.meter_producer = std::move(meters);
  ctx.finish_setup();

  nusk_core::audio_types::EffectsConfig fx;
  if (effects_on) {
    fx.eq = nusk_core::audio_types::EqConfig{true, 120, 4, 0.7f, 900, -3, 1.5f, 8000, 2, 0.7f};
    fx.compressor = nusk_core::audio_types::CompressorConfig{true, -20, 4, 10, 100, 6, 3};
    fx.reverb = nusk_core::audio_types::ReverbConfig{true, 0.6f, 0.5f, 0.3f, 1.0f, 1.0f};
  }
  for (uint64_t c = 0; c < channels; ++c)
    for (const CM& m : stream::effect_messages(c, fx, kRate)) (void)control.push(m);
  (void)control.push(CM(CM::Play{{}, nusk_audio_engine::playback::next_start_id()}));

  // One captured cycle of distinct sines per device input, delivered once: the render cycle
  // reads the same front block every cycle, as it does when input and output run in step.
  std::vector<float> captured(kFrames * channels);
  for (uint64_t k = 0; k < kFrames; ++k)
    for (uint64_t c = 0; c < channels; ++c)
      captured[k * channels + c] = 0.5f * std::sin(0.01f * float((c + 1) * k));
  stream::deliver_input(*ctx.input_buffer, captured, channels, channels);

  std::vector<float> out(kFrames * ctx.output_channels);
  const render::OutputBuffer buf{out.data(), ctx.output_channels, out.size() * sizeof(float)};
  stream::MeterData m;
  for (auto _ : state) {
    render::render_cycle(ctx, kFrames, buf);
    benchmark::DoNotOptimize(out.data());
    while (meter_reader.pop(m)) {  // the meter reader's share is a few pops per cycle
    }
  }
  // Seconds per sample per channel, printed with its SI prefix (e.g. "4.2ns").
  state.counters["per_sample_ch"] = benchmark::Counter(
      double(kFrames * channels),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_RenderCycle)
    ->ArgNames({"channels", "buses", "effects"})
    ->ArgsProduct({{8, 32, 64}, {4, 8}, {0, 1}});

}  // namespace
