// Reading and writing a 32-channel mixer state, the largest record the library files and the
// network carry often, and the compact text of a 24-channel show mix, which the server sends to
// every client many times a second.
#include <benchmark/benchmark.h>

#include <iterator>
#include <string>

#include "core/audio_types.hpp"
#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "show_mix.hpp"

namespace {

nusk_core::audio_types::MixerState make_state() {
  using namespace nusk_core::audio_types;
  MixerState m;
  for (uint64_t b = 0; b < 8; ++b) m.buses.push_back({b, "Bus " + std::to_string(b), 0.8f, false});
  for (uint64_t c = 0; c < 32; ++c) {
    ChannelState ch;
    ch.id = c;
    ch.name = "Channel " + std::to_string(c);
    ch.volume = 0.7f;
    ch.pan = -0.25f;
    for (uint64_t b = 0; b < 8; ++b) ch.sends.push_back({b, 0.5f, 0.1f, false, b == 7, 1.0f, 1.0f});
    ch.peak_l = 0.123456f;
    ch.peak_r = 0.654321f;
    ch.effects.eq = EqConfig{true, 100, 2, 0.7f, 1000, -3, 1.4f, 8000, 1.5f, 0.7f};
    ch.effects.compressor = CompressorConfig{true, -18, 4, 5, 120, 6, 3};
    ch.effects.reverb = ReverbConfig{true, 0.6f, 0.4f, 0.25f, 0.75f, 1};
    m.channels.push_back(std::move(ch));
  }
  return m;
}

using nusk_bench::show_mix;

void BM_WriteShowMixCompact(benchmark::State& state) {
  const auto m = show_mix();
  std::string out;
  for (auto _ : state) {
    out.clear();
    nusk_core::json::write_compact(out, m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteShowMixCompact);

// The same text into a new buffer each time, reserved to the argument's size first: what a
// broadcast pays when its buffer grows from a small reservation.
void BM_WriteShowMixFreshBuffer(benchmark::State& state) {
  const auto m = show_mix();
  const auto reserve = static_cast<size_t>(state.range(0));
  size_t size = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(reserve);
    nusk_core::json::write_compact(out, m);
    benchmark::DoNotOptimize(out.data());
    size = out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteShowMixFreshBuffer)->Arg(128)->Arg(32768);

void BM_WriteMixerStateCompact(benchmark::State& state) {
  const auto m = make_state();
  std::string out;
  for (auto _ : state) {
    out.clear();
    nusk_core::json::write_compact(out, m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteMixerStateCompact);

void BM_WriteMixerStateIndented(benchmark::State& state) {
  const auto m = make_state();
  std::string out;
  for (auto _ : state) {
    out.clear();
    nusk_core::json::TextWriter w(out, true);
    nusk_core::audio_types::json_write(w, m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteMixerStateIndented);

void BM_ReadMixerState(benchmark::State& state) {
  const auto text = nusk_core::json::to_string_indented(make_state());
  for (auto _ : state) {
    nusk_core::audio_types::MixerState m;
    auto err = nusk_core::json::read_text(text, m);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(m.channels.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadMixerState);

}  // namespace
