#pragma once
// Server settings, track records, tempo source and click sound.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/audio_types.hpp"
#include "core/json/fwd.hpp"

namespace nusk_core::types {

using audio_types::ChannelMapping;
using audio_types::StreamConfig;

enum class ClickSound { Digital, Woodblock, Rim };

enum class MidiChannelMode { Remap, Passthrough };
// The display text log lines print: "Remap" or "Passthrough".
std::string_view display(MidiChannelMode m);

struct FileTrackConfig {
  std::string name;
  std::string file_path;
  std::optional<std::string> color;
  std::optional<double> offset_secs;
  std::optional<double> trim_start_secs;
  std::optional<double> trim_end_secs;

  // Lists differ when their lengths differ or any pair of entries differs in any field
  // (floats by numeric equality).
  static bool ne(const std::vector<FileTrackConfig>& a, const std::vector<FileTrackConfig>& b);
  static std::vector<FileTrackConfig> clone(const std::vector<FileTrackConfig>& l) { return l; }
};

struct MidiTrackConfig {
  std::string name;
  std::string file_path;
  std::string output_port_name;
  uint8_t midi_channel = 1;
  MidiChannelMode channel_mode = MidiChannelMode::Remap;
  std::optional<std::string> color;

  static bool ne(const std::vector<MidiTrackConfig>& a, const std::vector<MidiTrackConfig>& b);
  static std::vector<MidiTrackConfig> clone(const std::vector<MidiTrackConfig>& l) { return l; }
};

struct TempoManual {
  double bpm = 120.0;
  uint8_t time_sig_num = 4;
  uint8_t time_sig_den = 4;
};

struct TempoMidiFile {
  std::string file_path;
};

struct TempoSource {
  using Manual = TempoManual;
  using MidiFile = TempoMidiFile;
  std::variant<Manual, MidiFile> v;

  const Manual* manual() const { return std::get_if<Manual>(&v); }
  const MidiFile* midi_file() const { return std::get_if<MidiFile>(&v); }

  // True when two optional tempo sources differ (bpm by numeric equality).
  static bool ne(const std::optional<TempoSource>& a, const std::optional<TempoSource>& b);
};

struct ServerConfig {
  uint16_t ws_port = 3001;
  StreamConfig stream_config;
  std::vector<std::string> channel_names;
  std::vector<std::string> bus_names;
  std::vector<std::optional<std::string>> channel_colors;
  std::vector<std::optional<std::string>> bus_colors;
  std::vector<ChannelMapping> input_mapping;
  std::vector<ChannelMapping> output_mapping;
  std::vector<FileTrackConfig> file_tracks;
  std::vector<MidiTrackConfig> midi_tracks;
  bool multitrack_recording = false;
  std::string recording_format = "wav";
  std::optional<TempoSource> tempo_source;
  std::optional<std::string> regions_file;
  bool click_enabled = false;
  ClickSound click_sound = ClickSound::Digital;
  bool access_control = false;
  uint64_t token_ttl_hours = 8;
  bool auto_advance = true;

  // The built-in default settings.
  static ServerConfig default_config();
  ServerConfig clone() const { return *this; }
  // True when the audio engine must be restarted to play `next` instead of `prev`:
  // a different length, file path, offset or trim (name and colour do not count).
  static bool file_tracks_need_restart(const std::vector<FileTrackConfig>& prev,
                                       const std::vector<FileTrackConfig>& next);
};

// The default of every stored "recording_format": "wav".
std::string default_recording_format();

bool json_read(json::Source& s, ClickSound& v);
bool json_read(json::Source& s, MidiChannelMode& v);
bool json_read(json::Source& s, FileTrackConfig& v);
bool json_read(json::Source& s, MidiTrackConfig& v);
bool json_read(json::Source& s, TempoSource& v);
bool json_read(json::Source& s, ServerConfig& v);

void json_write(json::Writer& w, ClickSound v);
void json_write(json::Writer& w, MidiChannelMode v);
void json_write(json::Writer& w, const FileTrackConfig& v);
void json_write(json::Writer& w, const MidiTrackConfig& v);
void json_write(json::Writer& w, const TempoSource& v);
void json_write(json::Writer& w, const ServerConfig& v);

}  // namespace nusk_core::types
