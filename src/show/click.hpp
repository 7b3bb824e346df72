#pragma once
// The click as the engine is built with it: the beat events of the song (from a manual tempo or
// the song's tempo map) and the accent and normal sounds of the chosen click sound.
//
// The events an engine starts with reach the end of the song's file tracks. A song without a
// length (a click-only or MIDI-only song) starts with half a minute of events, and while it plays
// the audio-management loop hands the engine the events around the playing position before those
// it has run out (extend_click).
//
// A beat less than 60 ms after the event before it is left out, so no tempo, however fast, makes
// more than about 17 clicks a second; bar and beat positions are not affected.
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio_engine/click.hpp"
#include "core/tempo.hpp"
#include "core/types.hpp"

namespace nusk_ws_server::audio {

// Length in milliseconds and frequency in Hz of one click sound.
struct ClickTone {
  float length_ms = 0;
  float freq_hz = 0;
};

// The accent and normal tones of a click sound.
struct ClickTones {
  ClickTone accent, normal;
};
ClickTones click_tones(nusk_core::types::ClickSound sound);

inline constexpr float kAccentAmplitude = 0.8f;
inline constexpr float kNormalAmplitude = 0.5f;

// The shortest time from one click to the next.
inline constexpr double kMinClickGapSecs = 0.060;
// How far the events around the playing position reach: from kClickBackSecs before it to
// kClickSpanSecs after it; a new list is made once fewer than kClickLeadSecs remain ahead.
inline constexpr double kClickBackSecs = 5;
inline constexpr double kClickSpanSecs = 30;
inline constexpr double kClickLeadSecs = 10;

// amplitude * exp(-40 t) * sin(2 pi f t) for t = i / rate, over rate * length_ms / 1000 samples,
// all in 32-bit float.
std::vector<float> click_sound(float sample_rate, const ClickTone& tone, float amplitude);

// What the events are made from: the tempo source, the song's tempo map and the engine's rate in
// whole hertz.
struct ClickPlan {
  std::optional<nusk_core::types::TempoSource> tempo_source;
  std::optional<nusk_core::tempo::ParsedTempoMap> tempo_map;
  double rate = 0;
};
ClickPlan click_plan(const nusk_core::types::ServerConfig& config,
                     const std::optional<nusk_core::tempo::ParsedTempoMap>& tempo_map);

// The click events at or after `from` and before `until` frames, ascending. Manual tempo: one
// every (60 / bpm) * rate frames from 0, every time_sig_num-th accented (only the first when it
// is 0). MIDI-file tempo: every beat of every bar of the map, beat 1 accented; none without a
// map. A beat less than kMinClickGapSecs after the event kept before it is left out.
std::vector<nusk_audio_engine::click::ClickEvent> click_events(const ClickPlan& plan, uint64_t from,
                                                               uint64_t until);

// The engine's click for the settings: nothing when the click is off or there is no tempo
// source; otherwise both sounds and the events up to `song_length` frames (for a length of 0,
// the first kClickSpanSecs), with a feed for later events.
std::optional<nusk_audio_engine::click::ClickGenerator> build_click_generator(
    const nusk_core::types::ServerConfig& config,
    const std::optional<nusk_core::tempo::ParsedTempoMap>& tempo_map, uint64_t song_length);

// While the song plays at `position`: when the click's events begin after the position or end
// less than kClickLeadSecs ahead of it, and the song (of `song_length` frames, 0 for no end)
// goes on beyond them, offers the events around the position. True when it offered a list. Not
// for an audio thread.
bool extend_click(nusk_audio_engine::click::ClickFeed& feed, const ClickPlan& plan, uint64_t position,
                  uint64_t song_length);

}  // namespace nusk_ws_server::audio
