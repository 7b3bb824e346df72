/*
 * Decides whether a running engine still fits other settings by comparing the record of its build
 * with the next configuration and its files. engine_files reads the disk and stamps each file; the
 * two decision functions only compare, so the caller must pass stamps made from the same
 * configuration as `next`. song_rebuild_need reports separate reasons, while config_rebuild_need
 * folds its checks into one answer.
 */
#include "show/state/engine_build.hpp"

#include <sys/stat.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/tempo.hpp"

namespace nusk_ws_server {

namespace {

using nusk_core::types::ServerConfig;
using nusk_core::types::TempoSource;

bool same_stream(const ServerConfig& a, const ServerConfig& b) {
  const auto& x = a.stream_config;
  const auto& y = b.stream_config;
  return x.sample_rate == y.sample_rate && x.buffer_size == y.buffer_size && x.input_channels == y.input_channels &&
         x.output_channels == y.output_channels && x.input_device_id == y.input_device_id &&
         x.output_device_id == y.output_device_id && a.input_mapping == b.input_mapping &&
         a.output_mapping == b.output_mapping;
}

// Only the sizes count: renaming one of 8 channels changes nothing here, adding a ninth does.
bool same_counts(const ServerConfig& a, const ServerConfig& b) {
  return a.channel_names.size() == b.channel_names.size() && a.bus_names.size() == b.bus_names.size() &&
         a.file_tracks.size() == b.file_tracks.size();
}

// Two tempo sources give the same click: both absent, both manual with the same tempo and metre,
// or both MIDI files that are the same file.
bool same_tempo(const std::optional<TempoSource>& a, const std::optional<FileStamp>& a_file,
                const std::optional<TempoSource>& b, const std::optional<FileStamp>& b_file) {
  const bool a_midi = a && a->midi_file();
  const bool b_midi = b && b->midi_file();
  // A MIDI source against a manual or absent one differs at once; two MIDI sources are judged by
  // their stamps alone, so a file edited in place counts as a change.
  if (a_midi || b_midi) return a_midi && b_midi && a_file == b_file;
  return !TempoSource::ne(a, b);
}

bool click_differs(const EngineBuild& built, const ServerConfig& next, const EngineFiles& next_files) {
  const ServerConfig& was = built.config;
  if (was.click_enabled != next.click_enabled || was.click_sound != next.click_sound) return true;
  // With the click off on both sides a new tempo source is ignored; switching the click on later
  // is caught by the test above.
  return next.click_enabled && !same_tempo(was.tempo_source, built.files.tempo, next.tempo_source, next_files.tempo);
}

// Filled by position, so a field added to RebuildNeed would stay false here unless this list grows
// too.
RebuildNeed no_engine() { return RebuildNeed{true, true, true, true}; }

}  // namespace

FileStamp stamp_file(const std::filesystem::path& resolved) {
  FileStamp s;
  s.path = nusk_core::paths::path_text(resolved);
  struct stat st {};
  // The path is already set, so a missing file equals itself on the next look and differs once it
  // appears.
  if (resolved.empty() || ::stat(resolved.c_str(), &st) != 0) return s;
  s.exists = true;
  s.size = static_cast<uint64_t>(st.st_size);
  // Widened before multiplying so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

EngineFiles engine_files(const ServerConfig& config, std::string_view song_name) {
  EngineFiles f;
  f.tracks.reserve(config.file_tracks.size());
  for (const auto& t : config.file_tracks) {
    // The empty entry keeps stamp i beside file track i.
    if (t.file_path.empty())
      f.tracks.emplace_back();
    else
      f.tracks.push_back(stamp_file(nusk_core::paths::resolve_song_path(song_name, t.file_path)));
  }
  if (auto file = nusk_core::tempo::tempo_map_file(config.tempo_source, song_name)) f.tempo = stamp_file(*file);
  return f;
}

RebuildNeed song_rebuild_need(const std::optional<EngineBuild>& built, const ServerConfig& next,
                              const EngineFiles& next_files) {
  if (!built) return no_engine();
  const ServerConfig& was = built->config;
  RebuildNeed need;
  need.topology = !same_counts(was, next);
  need.tracks = nusk_core::types::FileTrackConfig::ne(was.file_tracks, next.file_tracks) ||
                built->files.tracks != next_files.tracks ||
                nusk_core::types::MidiTrackConfig::ne(was.midi_tracks, next.midi_tracks);
  need.click = click_differs(*built, next, next_files);
  need.stream = built->stand_in || !same_stream(was, next);
  return need;
}

bool config_rebuild_need(const std::optional<EngineBuild>& built, const ServerConfig& next,
                         const EngineFiles& next_files) {
  if (!built) return true;
  const ServerConfig& was = built->config;
  // MIDI tracks are not compared here, so a change to them alone returns false, unlike in
  // song_rebuild_need.
  return built->stand_in || !same_stream(was, next) || !same_counts(was, next) ||
         ServerConfig::file_tracks_need_restart(was.file_tracks, next.file_tracks) ||
         built->files.tracks != next_files.tracks || click_differs(*built, next, next_files);
}

}  // namespace nusk_ws_server
