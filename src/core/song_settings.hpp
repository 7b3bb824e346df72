#pragma once
// What a song carries into the running settings, and back: one table, a row per setting a song
// stores and a column per operation that copies settings between a song, the running settings
// (ServerConfig) and a session template. Every such copy reads its column here, so a setting is
// added in one place for all of them. The table itself, with why each row is as it is, is in
// song_settings.cpp.
#include <cstdint>
#include <span>
#include <string_view>

namespace nusk_core::types {
struct ServerConfig;
}
namespace nusk_core::templates {
struct SessionTemplate;
}

namespace nusk_core::songs {

struct Song;

// How an operation that applies a song treats one of its settings.
enum class Carry : uint8_t {
  NotTouched,      // the running value stays
  Always,          // the song's value replaces it; a song without one (an optional not set) clears it
  WhenSongHasOne,  // the song's value replaces it when it has one: an optional that is set, a list
                   // or text that is not empty (a flag or a choice always counts as one)
};

// Where a new song made from a template takes a setting from.
enum class FromTemplate : uint8_t {
  Default,          // neither: a new song's default (a template does not keep it)
  Template,         // the template (which keeps it when it is made from the running settings)
  RunningSettings,  // the running settings (a template does not keep it)
};

// The operations that apply a song's settings to the running settings; each is a column.
enum class SongApply : uint8_t {
  ToConfig,       // apply_song_to_config: the song's stream, mapping, recording, tempo, regions
                  // and click settings
  ToMixer,        // apply_song_to_mixer: the song's topology and tracks
  ConfigAndSong,  // a load that rebuilds the engine (apply_config_and_song), the settings every
                  // load's rebuild check compares, and the settings the program starts with
  RenameActive,   // the active song renamed: what follows its folder
};

// One row of the table: the setting's name (the same in Song, in ServerConfig and in the song's
// JSON) and its rule in every column.
struct SongSettingRule {
  std::string_view key;
  Carry to_config = Carry::NotTouched;
  Carry to_mixer = Carry::NotTouched;
  Carry config_and_song = Carry::NotTouched;
  Carry rename_active = Carry::NotTouched;
  bool saved = false;  // a song made from the running settings (song_from_state) stores it
  FromTemplate from_template = FromTemplate::Default;
};

// The rows, in a fixed order.
std::span<const SongSettingRule> song_setting_rules();

// The fields of Song that are deliberately not in the table, by name: its identity and times,
// and its mix, which goes to and comes from the running mixer state, never the settings.
std::span<const std::string_view> song_fields_not_settings();

// Copies the song's settings into `cfg` by the column of `op`.
void apply_song_settings(types::ServerConfig& cfg, const Song& song, SongApply op);

// Copies every setting the song stores from the running settings (the `saved` column).
void store_running_settings(Song& song, const types::ServerConfig& cfg);

// Copies the running settings a template keeps into it (the rows whose template column is
// Template).
void store_running_settings_in_template(templates::SessionTemplate& t, const types::ServerConfig& cfg);

// The settings of a new song made from `t`, by the template column: from the template, or from
// the running settings; the rest keep the song's defaults.
void settings_from_template(Song& song, const templates::SessionTemplate& t, const types::ServerConfig& running);

}  // namespace nusk_core::songs
