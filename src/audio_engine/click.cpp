#include "audio_engine/click.hpp"

#include <algorithm>
#include <span>

namespace nusk_audio_engine::click {

namespace {
void add_sound(const std::vector<float>& s, uint64_t from, uint64_t count, float* l, float* r) {
  const float* src = s.data() + from;
  for (uint64_t k = 0; k < count; ++k) {
    l[k] += src[k];
    r[k] += src[k];
  }
}
}  // namespace

void ClickGenerator::render(uint64_t p, uint64_t n, float* dest_l, float* dest_r) {
  const std::span<const ClickEvent> ev =
      events ? std::span<const ClickEvent>(*events) : std::span<const ClickEvent>();
  if (p != expected_position) {
    next_event = static_cast<uint64_t>(
        std::lower_bound(ev.begin(), ev.end(), p,
                         [](const ClickEvent& e, uint64_t pos) { return e.position < pos; }) -
        ev.begin());
    active = false;
  }
  expected_position = p + n;

  if (active) {
    const std::vector<float>& s = playing_accent ? accent : normal;
    const uint64_t left = s.size() > sample_pos ? s.size() - sample_pos : 0;
    const uint64_t m = std::min(n, left);
    add_sound(s, sample_pos, m, dest_l, dest_r);
    sample_pos += m;
    if (sample_pos >= s.size()) active = false;
  }

  while (next_event < ev.size() && ev[next_event].position < p + n) {
    const ClickEvent e = ev[next_event];
    ++next_event;
    const std::vector<float>& s = e.accent ? accent : normal;
    const uint64_t k0 = e.position > p ? e.position - p : 0;
    const uint64_t m = std::min<uint64_t>(n - k0, s.size());
    add_sound(s, 0, m, dest_l + k0, dest_r + k0);
    if (n - k0 < s.size()) {
      playing_accent = e.accent;
      sample_pos = m;
      active = true;
    }
  }
}

}  // namespace nusk_audio_engine::click
