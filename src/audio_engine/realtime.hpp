#pragma once
// Settings every audio thread makes before its first cycle.
namespace nusk_audio_engine::realtime {

// Flushes denormal results to zero and treats denormal inputs as zero on the calling thread, so
// decaying filters and reverb tails never fall onto the slow denormal path.
void enable_flush_to_zero() noexcept;

// True when the calling thread flushes denormals to zero.
bool flush_to_zero_enabled() noexcept;

}  // namespace nusk_audio_engine::realtime
