#pragma once
// The click as the render cycle plays it: the song's click events, the two sounds and the
// playing position of the click that is sounding. The server builds the sounds and the events.
#include <cstdint>
#include <memory>
#include <vector>

namespace nusk_audio_engine::click {

struct ClickEvent {
  uint64_t position = 0;  // frames on the song's timeline
  bool accent = false;
};

struct ClickGenerator {
  std::vector<float> accent;
  std::vector<float> normal;
  std::shared_ptr<const std::vector<ClickEvent>> events;  // sorted by position
  uint64_t next_event = 0;         // first event not yet started
  uint64_t sample_pos = 0;         // how far the sounding click has been played
  uint64_t expected_position = 0;  // where the next cycle is expected to start
  bool playing_accent = false;
  bool active = false;  // a click still sounds from an earlier cycle

  // Adds the clicks of the cycle that starts at position p into both destinations over n frames.
  // A start other than the expected one is a jump: the events are searched again from p and a
  // sounding click is cut off.
  void render(uint64_t p, uint64_t n, float* dest_l, float* dest_r);
};

}  // namespace nusk_audio_engine::click
