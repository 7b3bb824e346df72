#pragma once
// The click as the engine is built with it: the beat events of the song (from a manual tempo or
// the song's tempo map) and the accent and normal sounds of the chosen click sound.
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

// amplitude * exp(-40 t) * sin(2 pi f t) for t = i / rate, over rate * length_ms / 1000 samples,
// all in 32-bit float.
std::vector<float> click_sound(float sample_rate, const ClickTone& tone, float amplitude);

// The click events up to (not including) `song_length` frames, ascending.
// Manual tempo: one every (60 / bpm) * rate frames from 0, every time_sig_num-th accented (only
// the first when it is 0). MIDI-file tempo: every beat of every bar of the map, beat 1 accented;
// none without a map.
std::vector<nusk_audio_engine::click::ClickEvent> click_events(
    const nusk_core::types::ServerConfig& config, const nusk_core::tempo::ParsedTempoMap* tempo_map,
    uint64_t song_length);

// The engine's click for the settings: nothing when the click is off or there is no tempo
// source; otherwise the events and both sounds, cursors at 0.
std::optional<nusk_audio_engine::click::ClickGenerator> build_click_generator(
    const nusk_core::types::ServerConfig& config,
    const std::optional<nusk_core::tempo::ParsedTempoMap>& tempo_map, uint64_t song_length);

}  // namespace nusk_ws_server::audio
