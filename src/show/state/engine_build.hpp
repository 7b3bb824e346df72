#pragma once
// What a running engine was built from, and whether other settings need a new engine.
//
// An engine plays files: its file tracks and, for a click that follows a MIDI tempo map, the
// tempo file. Relative paths are resolved in the song's folder, so two songs that both name
// "backtracks/track.wav" play different files. Files are therefore compared as the decoded-audio
// cache keys them: the resolved path, the size and the modification time.
//
// Stream settings are compared with those the engine was last built with, not with the stored
// configuration, so that settings stored while no rebuild happened (or one failed) still lead to
// one. While no engine runs, or the virtual device stands in for a real one, every change
// rebuilds, which is how a later restart recovers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.hpp"

namespace nusk_ws_server {

// One file as it is on disk: its resolved path as UTF-8 text and, when it exists, its size and
// modification time.
struct FileStamp {
  std::string path;
  bool exists = false;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_file(const std::filesystem::path& resolved);

// The files an engine built from some settings plays: one stamp per file track (none for a track
// without a path) and the tempo file of a MIDI tempo source (none for any other source).
struct EngineFiles {
  std::vector<std::optional<FileStamp>> tracks;
  std::optional<FileStamp> tempo;
  bool operator==(const EngineFiles&) const = default;
};
// Reads the files' metadata: call on the blocking pool from a task.
EngineFiles engine_files(const nusk_core::types::ServerConfig& config, std::string_view song_name);

// The record of the running engine.
struct EngineBuild {
  nusk_core::types::ServerConfig config;  // as given, with the configured rate
  std::string song_name;                  // whose folder relative paths were resolved in
  EngineFiles files;
  uint64_t track_length = 0;  // frames at the running rate: the end of the longest file track
  double sample_rate = 0;     // the rate the stream runs at
  // The engine runs on the virtual device in place of the real one it ran on before (that device
  // was missing at the rebuild): every rebuild decision counts this as a change of stream, so the
  // next settings or song tries the real device again.
  bool stand_in = false;
};

// Why new settings need a new engine.
struct RebuildNeed {
  bool topology = false;  // the number of channels, buses or file tracks
  bool tracks = false;    // the file tracks (settings or files) or the MIDI tracks
  bool click = false;     // on or off, the sound, or (while on) the tempo source or its file
  bool stream = false;    // the stream settings, devices or channel mappings, no engine, or a stand-in
  bool any() const { return topology || tracks || click || stream; }
};

// For a song load (and the active song of a setlist load): track lists compare in every field.
RebuildNeed song_rebuild_need(const std::optional<EngineBuild>& built, const nusk_core::types::ServerConfig& next,
                              const EngineFiles& next_files);

// For posted settings: file tracks compare by path, offset and trims only.
bool config_rebuild_need(const std::optional<EngineBuild>& built, const nusk_core::types::ServerConfig& next,
                         const EngineFiles& next_files);

}  // namespace nusk_ws_server
