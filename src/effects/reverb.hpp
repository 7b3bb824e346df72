#pragma once
// Stereo reverb: per side eight parallel low-pass-feedback combs into four series all-passes, fed
// from the mono sum of the channel. Delay lengths are fixed in samples at any rate. All buffers are
// allocated when the state is built; processing allocates only to lengthen its work buffers when a
// cycle is longer than every earlier one.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/audio_types.hpp"

namespace nusk_effects::reverb {

struct CombFilter {
  std::vector<float> buffer;
  std::uint64_t index = 0;
  float filter_store = 0.0f;
  float feedback = 0.84f;
  float damp1 = 0.5f;
  float damp2 = 0.5f;
};

struct AllpassFilter {
  std::vector<float> buffer;
  std::uint64_t index = 0;
  float feedback = 0.5f;
};

inline constexpr std::size_t kCombCount = 8;
inline constexpr std::size_t kAllpassCount = 4;
inline constexpr std::size_t kStereoSpread = 23;
inline constexpr std::size_t kCombLengths[kCombCount] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
inline constexpr std::size_t kAllpassLengths[kAllpassCount] = {556, 441, 341, 225};
inline constexpr std::size_t kInitialFrames = 1024;

inline constexpr float kDefaultRoomSize = 0.5f;
inline constexpr float kDefaultDamping = 0.5f;
inline constexpr float kDefaultWet = 0.33f;
inline constexpr float kDefaultDry = 1.0f;
inline constexpr float kDefaultWidth = 1.0f;

// What the engine needs to set a channel's reverb (values as sent; `apply` clamps).
struct ReverbParams {
  bool enabled = false;
  float room_size = kDefaultRoomSize;
  float damping = kDefaultDamping;
  float wet = kDefaultWet;
  float dry = kDefaultDry;
  float width = kDefaultWidth;
  bool operator==(const ReverbParams&) const = default;
};

class ReverbState {
 public:
  // Allocates the 24 delay lines and the work buffers (at least 1024 frames, or `frames`).
  explicit ReverbState(std::size_t frames = kInitialFrames);

  std::vector<CombFilter> combs_l, combs_r;
  std::vector<AllpassFilter> allpasses_l, allpasses_r;
  std::vector<float> input, out_l, out_r;
  float room_size = kDefaultRoomSize;
  float damping = kDefaultDamping;
  float wet = kDefaultWet;
  float dry = kDefaultDry;
  float width = kDefaultWidth;
  bool enabled = false;
};

// Settings to engine values: passed through; no settings gives disabled with the defaults.
ReverbParams reverb_params(const std::optional<nusk_core::audio_types::ReverbConfig>& r);

// Applies a reverb message: room size, damping, wet and dry clamped to [0, 1] (NaN taken as 0),
// width as given; every comb gets feedback 0.28 * room_size + 0.7, damp1 = damping and
// damp2 = 1 - damping, every all-pass feedback 0.5. Delay lines, indexes and stores are kept.
// Allocates nothing.
void apply(ReverbState& s, const ReverbParams& p) noexcept;

// Lengthens the work buffers to at least `frames` (call off the audio thread when possible).
void reserve(ReverbState& s, std::size_t frames);

// Adds the reverb to both buffers in place. Does nothing when disabled. A non-finite input is fed
// as 0; a non-finite output sample becomes 0 and clears the delay lines after the cycle.
void process(ReverbState& s, float* left, float* right, std::size_t frames);

}  // namespace nusk_effects::reverb
