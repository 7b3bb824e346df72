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

uint64_t first_at_or_after(std::span<const ClickEvent> ev, uint64_t p) {
  return static_cast<uint64_t>(
      std::lower_bound(ev.begin(), ev.end(), p, [](const ClickEvent& e, uint64_t pos) { return e.position < pos; }) -
      ev.begin());
}
}  // namespace

ClickFeed::ClickFeed(uint64_t until) : until_(until) {}

ClickFeed::~ClickFeed() {
  delete incoming_.load();
  delete retired_.load();
  delete current_;
}

bool ClickFeed::reclaim() {
  // The offer is read first: once it shows taken, the list take() handed back before marking it
  // taken is visible here and freed now, so the next take() finds the hand-back slot empty.
  const bool taken = incoming_.load(std::memory_order_acquire) == nullptr;
  delete retired_.exchange(nullptr, std::memory_order_acq_rel);
  return taken;
}

void ClickFeed::offer(std::unique_ptr<ClickEventList> list) {
  from_.store(list->from, std::memory_order_relaxed);
  until_.store(list->until, std::memory_order_relaxed);
  incoming_.store(list.release(), std::memory_order_release);
}

const ClickEventList* ClickFeed::take() {
  ClickEventList* next = incoming_.load(std::memory_order_acquire);
  if (next == nullptr) return nullptr;
  // The list being replaced is handed back before the offer is marked taken: the server offers
  // again only after a reclaim() that saw the offer taken, and that reclaim() frees this list, so
  // the hand-back slot is empty whenever a list is stored in it.
  if (current_ != nullptr) retired_.store(current_, std::memory_order_release);
  if (seam_ != nullptr) seam_(seam_arg_);
  incoming_.store(nullptr, std::memory_order_release);
  current_ = next;
  return next;
}

void ClickGenerator::render(uint64_t p, uint64_t n, float* dest_l, float* dest_r) {
  const bool relocate = feed && feed->take() != nullptr;
  const ClickEventList* fed = feed ? feed->current() : nullptr;
  const std::vector<ClickEvent>* list = fed ? &fed->events : events.get();
  const std::span<const ClickEvent> ev = list ? std::span<const ClickEvent>(*list) : std::span<const ClickEvent>();
  if (p != expected_position) {
    next_event = first_at_or_after(ev, p);
    active = false;
  } else if (relocate) {
    next_event = first_at_or_after(ev, p);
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
