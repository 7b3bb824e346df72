#pragma once
// The click as the render cycle plays it: the song's click events, the two sounds and the
// playing position of the click that is sounding. The server builds the sounds and the events.
//
// A click whose events do not reach the end of the song (a song without a length, or one that
// grew after the engine was built) is fed new lists of events while it plays: the server offers a
// list through the generator's ClickFeed and the render cycle takes it at the start of a cycle,
// handing the list it replaces back to the server to free. Taking a list is two atomic exchanges;
// the render cycle neither allocates nor frees.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace nusk_audio_engine::click {

struct ClickEvent {
  uint64_t position = 0;  // frames on the song's timeline
  bool accent = false;
  bool operator==(const ClickEvent&) const = default;
};

// The events of the span [from, until) of the timeline, sorted by position.
struct ClickEventList {
  std::vector<ClickEvent> events;
  uint64_t from = 0;
  uint64_t until = 0;
};

// The hand-over of event lists from the server (one thread at a time, never an audio thread) to
// the render cycle. One offered list is in flight at a time.
class ClickFeed {
 public:
  // `until`: the frame the generator's own events reach.
  explicit ClickFeed(uint64_t until);
  ~ClickFeed();
  ClickFeed(const ClickFeed&) = delete;
  ClickFeed& operator=(const ClickFeed&) = delete;

  // Server: frees a list the render cycle handed back; true when the last offer has been taken,
  // so a new one may be made.
  bool reclaim();
  // Server, after reclaim() returned true: the render cycle takes `list` at its next cycle.
  void offer(std::unique_ptr<ClickEventList> list);
  // Server: the span of the newest list (offered or built in).
  uint64_t from() const { return from_.load(std::memory_order_relaxed); }
  uint64_t until() const { return until_.load(std::memory_order_relaxed); }

  // Render cycle: the list offered since the last call, or null. The list it replaces goes back
  // to the server.
  const ClickEventList* take();
  // Render cycle: the list last taken, or null before the first.
  const ClickEventList* current() const { return current_; }

  // Tests: `fn(arg)` runs inside take(), after the replaced list is handed back and before the
  // offer is marked taken, where a server thread's reclaim() may run.
  void set_take_seam_for_test(void (*fn)(void*), void* arg) {
    seam_ = fn;
    seam_arg_ = arg;
  }

 private:
  void (*seam_)(void*) = nullptr;
  void* seam_arg_ = nullptr;
  std::atomic<ClickEventList*> incoming_{nullptr};
  std::atomic<ClickEventList*> retired_{nullptr};
  ClickEventList* current_ = nullptr;  // the render cycle's list; freed with the feed
  std::atomic<uint64_t> from_{0};
  std::atomic<uint64_t> until_{0};
};

struct ClickGenerator {
  std::vector<float> accent;
  std::vector<float> normal;
  std::shared_ptr<const std::vector<ClickEvent>> events;  // sorted by position
  std::shared_ptr<ClickFeed> feed;                        // later lists; may be absent
  uint64_t next_event = 0;         // first event not yet started
  uint64_t sample_pos = 0;         // how far the sounding click has been played
  uint64_t expected_position = 0;  // where the next cycle is expected to start
  bool playing_accent = false;
  bool active = false;  // a click still sounds from an earlier cycle

  // Adds the clicks of the cycle that starts at position p into both destinations over n frames.
  // A start other than the expected one is a jump: the events are searched again from p and a
  // sounding click is cut off. A list taken from the feed is searched from p as well, while a
  // sounding click plays on.
  void render(uint64_t p, uint64_t n, float* dest_l, float* dest_r);
};

}  // namespace nusk_audio_engine::click
