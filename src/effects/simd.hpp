#pragma once
// Four-lane float vectors for the effects' inner loops (compiler vector extensions, so the same
// code builds for any target). Every lane operation is the same IEEE single-precision operation as
// the scalar code it replaces, so results are bit-identical; nothing here reorders arithmetic.
#include <cstdint>
#include <cstring>

namespace nusk_effects::simd {

typedef float v4f __attribute__((vector_size(16)));
typedef std::int32_t v4i __attribute__((vector_size(16)));

inline v4f load(const float* p) noexcept {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store(float* p, v4f v) noexcept { std::memcpy(p, &v, sizeof v); }

inline v4f splat(float f) noexcept { return v4f{f, f, f, f}; }

// All lanes set where the lane is finite (x - x is 0 exactly then, NaN for infinities and NaN).
inline v4i finite_mask(v4f x) noexcept { return (x - x) == v4f{0.0f, 0.0f, 0.0f, 0.0f}; }

// The lanes of `x` where `mask` is set, +0 elsewhere.
inline v4f keep(v4f x, v4i mask) noexcept { return (v4f)((v4i)x & mask); }

// Rows become columns: a, b, c, d are four rows of a 4x4 matrix.
inline void transpose(v4f& a, v4f& b, v4f& c, v4f& d) noexcept {
  const v4f t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const v4f t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const v4f t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const v4f t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

}  // namespace nusk_effects::simd
