#include "effects/reverb.hpp"

#include <algorithm>
#include <cmath>

#include "effects/clamp.hpp"

namespace nusk_effects::reverb {
namespace {

constexpr float kInputGain = 0.015f;
constexpr float kRoomScale = 0.28f;
constexpr float kRoomOffset = 0.7f;
constexpr float kAllpassFeedback = 0.5f;

float clamp01(float v) { return clamp_to(v, 0.0f, 1.0f); }

void run_comb(CombFilter& c, const float* in, float* out, std::size_t frames) noexcept {
  float* buf = c.buffer.data();
  const std::size_t len = c.buffer.size();
  std::size_t idx = c.index;
  float store = c.filter_store;
  const float feedback = c.feedback, damp1 = c.damp1, damp2 = c.damp2;
  for (std::size_t k = 0; k < frames; ++k) {
    const float y = buf[idx];
    store = y * damp2 + store * damp1;
    buf[idx] = in[k] + store * feedback;
    out[k] += y;
    if (++idx == len) idx = 0;
  }
  c.index = idx;
  c.filter_store = store;
}

void run_allpass(AllpassFilter& a, float* io, std::size_t frames) noexcept {
  float* buf = a.buffer.data();
  const std::size_t len = a.buffer.size();
  std::size_t idx = a.index;
  const float feedback = a.feedback;
  for (std::size_t k = 0; k < frames; ++k) {
    const float x = io[k];
    const float b = buf[idx];
    io[k] = b - x;
    buf[idx] = x + b * feedback;
    if (++idx == len) idx = 0;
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

  for (std::size_t k = 0; k < frames; ++k) {
    const float v = (left[k] + right[k]) * kInputGain;
    in[k] = std::isfinite(v) ? v : 0.0f;  // never let a bad sample into the delay lines
  }
  std::fill(ol, ol + frames, 0.0f);
  std::fill(orr, orr + frames, 0.0f);

  for (CombFilter& c : s.combs_l) run_comb(c, in, ol, frames);
  for (CombFilter& c : s.combs_r) run_comb(c, in, orr, frames);
  for (AllpassFilter& a : s.allpasses_l) run_allpass(a, ol, frames);
  for (AllpassFilter& a : s.allpasses_r) run_allpass(a, orr, frames);

  const float wet1 = s.wet * (s.width * 0.5f + 0.5f);
  const float wet2 = s.wet * ((1.0f - s.width) * 0.5f);
  const float dry = s.dry;
  bool bad = false;
  for (std::size_t k = 0; k < frames; ++k) {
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
