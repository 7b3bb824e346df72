#include "effects/reverb.hpp"

#include <algorithm>
#include <cmath>

#include "effects/clamp.hpp"
#include "effects/simd.hpp"

namespace nusk_effects::reverb {
namespace {

using simd::v4f;

constexpr float kInputGain = 0.015f;
constexpr float kRoomScale = 0.28f;
constexpr float kRoomOffset = 0.7f;
constexpr float kAllpassFeedback = 0.5f;

float clamp01(float v) { return clamp_to(v, 0.0f, 1.0f); }

// All sixteen combs (eight per side) over `frames` of the common input. Left combs sum into `ol`,
// right ones into `orr`, each output sample summed from zero in comb order as one comb after the
// other would. Frames are taken in stretches in which no comb's index wraps: within one, every
// value a comb reads was written before the stretch (a stretch is never longer than the line), so
// the reads need not wait for the writes, and the only running dependency is each comb's
// low-pass store. Four frames at a time the stores of four combs advance together in one vector.
void run_combs(ReverbState& s, const float* in, float* ol, float* orr, std::size_t frames) noexcept {
  constexpr std::size_t kCombs = 2 * kCombCount;
  CombFilter* combs[kCombs];
  for (std::size_t j = 0; j < kCombCount; ++j) {
    combs[j] = &s.combs_l[j];
    combs[kCombCount + j] = &s.combs_r[j];
  }
  alignas(16) float store[kCombs], damp1[kCombs], damp2[kCombs], feedback[kCombs];
  std::size_t len[kCombs], idx[kCombs];
  for (std::size_t j = 0; j < kCombs; ++j) {
    store[j] = combs[j]->filter_store;
    damp1[j] = combs[j]->damp1;
    damp2[j] = combs[j]->damp2;
    feedback[j] = combs[j]->feedback;
    len[j] = combs[j]->buffer.size();
    idx[j] = combs[j]->index;
  }
  v4f d1[4], d2[4];
  for (std::size_t g = 0; g < 4; ++g) {
    d1[g] = simd::load(damp1 + 4 * g);
    d2[g] = simd::load(damp2 + 4 * g);
  }

  std::size_t done = 0;
  while (done < frames) {
    std::size_t n = frames - done;
    float* p[kCombs];
    for (std::size_t j = 0; j < kCombs; ++j) {
      n = std::min(n, len[j] - idx[j]);
      p[j] = combs[j]->buffer.data() + idx[j];
    }
    const float* x = in + done;
    float* outs[2] = {ol + done, orr + done};

    std::size_t k = 0;
    if (n >= 4) {
      v4f st[4];
      for (std::size_t g = 0; g < 4; ++g) st[g] = simd::load(store + 4 * g);
      for (; k + 4 <= n; k += 4) {
        const v4f xv = simd::load(x + k);
        for (std::size_t side = 0; side < 2; ++side) {
          v4f sum = simd::splat(0.0f);
          for (std::size_t g = 2 * side; g < 2 * side + 2; ++g) {
            float* const* q = p + 4 * g;
            v4f y0 = simd::load(q[0] + k), y1 = simd::load(q[1] + k);
            v4f y2 = simd::load(q[2] + k), y3 = simd::load(q[3] + k);
            sum += y0;
            sum += y1;
            sum += y2;
            sum += y3;
            simd::transpose(y0, y1, y2, y3);  // now y<m> holds frame k+m of the four combs
            v4f sv = st[g];
            const v4f s0 = sv = y0 * d2[g] + sv * d1[g];
            const v4f s1 = sv = y1 * d2[g] + sv * d1[g];
            const v4f s2 = sv = y2 * d2[g] + sv * d1[g];
            v4f s3 = sv = y3 * d2[g] + sv * d1[g];
            st[g] = sv;
            v4f c0 = s0, c1 = s1, c2 = s2;
            simd::transpose(c0, c1, c2, s3);  // back to four frames per comb
            simd::store(q[0] + k, xv + c0 * simd::splat(feedback[4 * g]));
            simd::store(q[1] + k, xv + c1 * simd::splat(feedback[4 * g + 1]));
            simd::store(q[2] + k, xv + c2 * simd::splat(feedback[4 * g + 2]));
            simd::store(q[3] + k, xv + s3 * simd::splat(feedback[4 * g + 3]));
          }
          simd::store(outs[side] + k, sum);
        }
      }
      for (std::size_t g = 0; g < 4; ++g) simd::store(store + 4 * g, st[g]);
    }
    for (; k < n; ++k) {
      for (std::size_t side = 0; side < 2; ++side) {
        float sum = 0.0f;
        for (std::size_t j = side * kCombCount; j < (side + 1) * kCombCount; ++j) {
          const float y = p[j][k];
          store[j] = y * damp2[j] + store[j] * damp1[j];
          p[j][k] = x[k] + store[j] * feedback[j];
          sum += y;
        }
        outs[side][k] = sum;
      }
    }

    for (std::size_t j = 0; j < kCombs; ++j) {
      idx[j] += n;
      if (idx[j] == len[j]) idx[j] = 0;
    }
    done += n;
  }
  for (std::size_t j = 0; j < kCombs; ++j) {
    combs[j]->filter_store = store[j];
    combs[j]->index = idx[j];
  }
}

// One all-pass over `io`, in stretches in which its index does not wrap; within one the values read
// from the line were all written before it, so four frames go at a time.
void run_allpass(AllpassFilter& a, float* io, std::size_t frames) noexcept {
  const std::size_t len = a.buffer.size();
  std::size_t idx = a.index;
  const float feedback = a.feedback;
  const v4f fb = simd::splat(feedback);
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t n = std::min(frames - done, len - idx);
    float* b = a.buffer.data() + idx;
    float* x = io + done;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
      const v4f xv = simd::load(x + k);
      const v4f bv = simd::load(b + k);
      simd::store(x + k, bv - xv);
      simd::store(b + k, xv + bv * fb);
    }
    for (; k < n; ++k) {
      const float xv = x[k];
      const float bv = b[k];
      x[k] = bv - xv;
      b[k] = xv + bv * feedback;
    }
    idx += n;
    if (idx == len) idx = 0;
    done += n;
  }
  a.index = idx;
}

void clear_lines(ReverbState& s) noexcept {
  for (auto* combs : {&s.combs_l, &s.combs_r}) {
    for (CombFilter& c : *combs) {
      std::fill(c.buffer.begin(), c.buffer.end(), 0.0f);
      c.filter_store = 0.0f;
    }
  }
  for (auto* aps : {&s.allpasses_l, &s.allpasses_r}) {
    for (AllpassFilter& a : *aps) std::fill(a.buffer.begin(), a.buffer.end(), 0.0f);
  }
}

}  // namespace

ReverbState::ReverbState(std::size_t frames) {
  const float feedback = kRoomScale * room_size + kRoomOffset;
  combs_l.reserve(kCombCount);
  combs_r.reserve(kCombCount);
  for (std::size_t len : kCombLengths) {
    combs_l.push_back(CombFilter{std::vector<float>(len, 0.0f), 0, 0.0f, feedback, damping, 1.0f - damping});
    combs_r.push_back(CombFilter{std::vector<float>(len + kStereoSpread, 0.0f), 0, 0.0f, feedback, damping,
                                 1.0f - damping});
  }
  allpasses_l.reserve(kAllpassCount);
  allpasses_r.reserve(kAllpassCount);
  for (std::size_t len : kAllpassLengths) {
    allpasses_l.push_back(AllpassFilter{std::vector<float>(len, 0.0f), 0, kAllpassFeedback});
    allpasses_r.push_back(AllpassFilter{std::vector<float>(len + kStereoSpread, 0.0f), 0, kAllpassFeedback});
  }
  const std::size_t n = std::max(frames, kInitialFrames);
  input.assign(n, 0.0f);
  out_l.assign(n, 0.0f);
  out_r.assign(n, 0.0f);
}

ReverbParams reverb_params(const std::optional<nusk_core::audio_types::ReverbConfig>& r) {
  if (!r) return ReverbParams{};
  return {r->enabled, r->room_size, r->damping, r->wet, r->dry, r->width};
}

void apply(ReverbState& s, const ReverbParams& p) noexcept {
  s.enabled = p.enabled;
  s.room_size = clamp01(p.room_size);
  s.damping = clamp01(p.damping);
  s.wet = clamp01(p.wet);
  s.dry = clamp01(p.dry);
  s.width = p.width;
  const float feedback = kRoomScale * s.room_size + kRoomOffset;
  const float damp1 = s.damping;
  const float damp2 = 1.0f - s.damping;
  for (auto* combs : {&s.combs_l, &s.combs_r}) {
    for (CombFilter& c : *combs) {
      c.feedback = feedback;
      c.damp1 = damp1;
      c.damp2 = damp2;
    }
  }
  for (auto* aps : {&s.allpasses_l, &s.allpasses_r}) {
    for (AllpassFilter& a : *aps) a.feedback = kAllpassFeedback;
  }
}

void reserve(ReverbState& s, std::size_t frames) {
  if (s.input.size() < frames) s.input.resize(frames, 0.0f);
  if (s.out_l.size() < frames) s.out_l.resize(frames, 0.0f);
  if (s.out_r.size() < frames) s.out_r.resize(frames, 0.0f);
}

void process(ReverbState& s, float* left, float* right, std::size_t frames) {
  if (!s.enabled) return;
  reserve(s, frames);
  float* in = s.input.data();
  float* ol = s.out_l.data();
  float* orr = s.out_r.data();

  const v4f gain = simd::splat(kInputGain);
  std::size_t k = 0;
  for (; k + 4 <= frames; k += 4) {
    const v4f v = (simd::load(left + k) + simd::load(right + k)) * gain;
    simd::store(in + k, simd::keep(v, simd::finite_mask(v)));  // no bad sample into the lines
  }
  for (; k < frames; ++k) {
    const float v = (left[k] + right[k]) * kInputGain;
    in[k] = std::isfinite(v) ? v : 0.0f;
  }

  run_combs(s, in, ol, orr, frames);
  for (AllpassFilter& a : s.allpasses_l) run_allpass(a, ol, frames);
  for (AllpassFilter& a : s.allpasses_r) run_allpass(a, orr, frames);

  const float wet1 = s.wet * (s.width * 0.5f + 0.5f);
  const float wet2 = s.wet * ((1.0f - s.width) * 0.5f);
  const float dry = s.dry;
  const v4f w1 = simd::splat(wet1), w2 = simd::splat(wet2), dr = simd::splat(dry);
  simd::v4i all_finite = simd::finite_mask(simd::splat(0.0f));
  k = 0;
  for (; k + 4 <= frames; k += 4) {
    const v4f a = simd::load(ol + k), b = simd::load(orr + k);
    const v4f l = simd::load(left + k) * dr + a * w1 + b * w2;
    const v4f r = simd::load(right + k) * dr + b * w1 + a * w2;
    const simd::v4i fl = simd::finite_mask(l), fr = simd::finite_mask(r);
    all_finite &= fl & fr;
    simd::store(left + k, simd::keep(l, fl));
    simd::store(right + k, simd::keep(r, fr));
  }
  bool bad = (all_finite[0] & all_finite[1] & all_finite[2] & all_finite[3]) == 0;
  for (; k < frames; ++k) {
    float l = left[k] * dry + ol[k] * wet1 + orr[k] * wet2;
    float r = right[k] * dry + orr[k] * wet1 + ol[k] * wet2;
    if (!std::isfinite(l)) {
      l = 0.0f;
      bad = true;
    }
    if (!std::isfinite(r)) {
      r = 0.0f;
      bad = true;
    }
    left[k] = l;
    right[k] = r;
  }
  // A non-finite output means the delay lines may hold one (bad feedback, width or levels that
  // bypassed `apply`): start them again from silence.
  if (bad) clear_lines(s);
}

}  // namespace nusk_effects::reverb
