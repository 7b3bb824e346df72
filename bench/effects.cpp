// Per-cycle cost of each channel effect at 48 kHz with 128-frame cycles (the render cycle's
// common size). Items processed are frames, so the rate reads as frames per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "effects/compressor.hpp"
#include "effects/eq.hpp"
#include "effects/reverb.hpp"

namespace {

constexpr float kRate = 48000.0f;
constexpr std::size_t kFrames = 128;

// Runs `process(left, right, frames)` on a fresh copy of a two-sine cycle per iteration.
template <class Process>
void run_cycles(benchmark::State& state, Process process) {
  // All four buffers are allocated before the timed loop, and the copies inside it are between
  // vectors of equal size, so no iteration allocates.
  std::vector<float> in_l(kFrames), in_r(kFrames), l(kFrames), r(kFrames);
  for (std::size_t k = 0; k < kFrames; ++k) {
    // At 48 kHz these steps give about 468 Hz on the left and 212 Hz on the right. The left ends
    // near its peak (k = 127: about 0.499) and restarts at 0, so the effect sees a jump between
    // cycles.
    in_l[k] = 0.5f * std::sin(0.0613f * k);
    in_r[k] = 0.4f * std::sin(0.0277f * k);
  }
  for (auto _ : state) {
    // The effect works in place; without this reset each cycle would process the last one's
    // output. The copy is part of the measured time.
    l = in_l, r = in_r;
    process(l.data(), r.data(), kFrames);
    // Nothing else reads the output, so this keeps the compiler from dropping the work.
    benchmark::DoNotOptimize(l.data());
    benchmark::DoNotOptimize(r.data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_Eq(benchmark::State& state) {
  nusk_effects::eq::EqState eq = nusk_effects::eq::make_eq_state(kRate);
  const auto p = nusk_effects::eq::eq_params(
      nusk_core::audio_types::EqConfig{true, 120, 4, 0.7f, 900, -3, 1.5f, 8000, 2, 0.7f}, kRate);
  eq.low = p.low, eq.mid = p.mid, eq.high = p.high, eq.enabled = true;
  // Captured by reference, so the state carries over from cycle to cycle.
  run_cycles(state, [&](float* l, float* r, std::size_t n) { nusk_effects::eq::process(eq, l, r, n); });
}
BENCHMARK(BM_Eq);

void BM_Compressor(benchmark::State& state) {
  const auto p = nusk_effects::compressor::compressor_params(
      nusk_core::audio_types::CompressorConfig{true, -18, 4, 5, 120, 6, 3}, kRate);
  nusk_effects::compressor::CompressorState c;
  // Only the settings are copied in; any other field keeps its initial value.
  c.threshold_db = p.threshold_db, c.ratio = p.ratio, c.knee_db = p.knee_db;
  c.attack_coef = p.attack_coef, c.release_coef = p.release_coef, c.makeup_gain = p.makeup_gain;
  c.enabled = true;
  run_cycles(state, [&](float* l, float* r, std::size_t n) { nusk_effects::compressor::process(c, l, r, n); });
}
BENCHMARK(BM_Compressor);

void BM_Reverb(benchmark::State& state) {
  nusk_effects::reverb::ReverbState rv;
  nusk_effects::reverb::apply(rv, nusk_effects::reverb::reverb_params(
                                      nusk_core::audio_types::ReverbConfig{true, 0.6f, 0.4f, 0.3f, 1.0f, 1.0f}));
  run_cycles(state, [&](float* l, float* r, std::size_t n) { nusk_effects::reverb::process(rv, l, r, n); });
}
BENCHMARK(BM_Reverb);

}  // namespace
