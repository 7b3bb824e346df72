/*
 * Makes the calling thread's floating-point unit treat denormal numbers as zero, since they can
 * slow arithmetic badly; the control register belongs to the thread, so each thread needs its own
 * call.
 */
#include "audio_engine/realtime.hpp"

#include <cstdint>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace nusk_audio_engine::realtime {

#if defined(__x86_64__) || defined(__i386__)
namespace {
constexpr unsigned kFlushToZero = 0x8000;      // MXCSR.FTZ
constexpr unsigned kDenormalsAreZero = 0x0040;  // MXCSR.DAZ
}  // namespace
// OR keeps the rounding mode and exception masks as they were.
void enable_flush_to_zero() noexcept { _mm_setcsr(_mm_getcsr() | kFlushToZero | kDenormalsAreZero); }
bool flush_to_zero_enabled() noexcept {
  return (_mm_getcsr() & (kFlushToZero | kDenormalsAreZero)) == (kFlushToZero | kDenormalsAreZero);
}
#elif defined(__aarch64__)
namespace {
// This one bit flushes both inputs and results, which takes two bits on x86.
constexpr uint64_t kFpcrFz = uint64_t{1} << 24;
}  // namespace
void enable_flush_to_zero() noexcept {
  uint64_t fpcr;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  fpcr |= kFpcrFz;
  __asm__ volatile("msr fpcr, %0" : : "r"(fpcr));
}
bool flush_to_zero_enabled() noexcept {
  uint64_t fpcr;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  return (fpcr & kFpcrFz) != 0;
}
#else
void enable_flush_to_zero() noexcept {}
// Reports false because nothing was switched on.
bool flush_to_zero_enabled() noexcept { return false; }
#endif

}  // namespace nusk_audio_engine::realtime
