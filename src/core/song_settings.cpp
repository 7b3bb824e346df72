// The table of what a song carries into the running settings, and back (song_settings.hpp).
#include "core/song_settings.hpp"

#include <array>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/songs.hpp"
#include "core/templates.hpp"
#include "core/types.hpp"

namespace nusk_core::songs {
namespace {

using templates::SessionTemplate;
using types::ServerConfig;

template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

// Whether a song's value counts as one it has (Carry::WhenSongHasOne).
template <class T>
bool has_one(const T& v) {
  if constexpr (is_optional<T>)
    return v.has_value();
  else if constexpr (requires { v.empty(); })
    return !v.empty();
  else
    return true;
}

// A row: its rule and the copies of the one field it names, between a song, the running settings
// and a template. `to_template` and `template_to_song` are null for a field a template does not keep.
struct Row {
  SongSettingRule rule;
  // The song's field is optional and the settings' is not: the settings cannot be cleared, so no
  // column that applies a song may carry it Always.
  bool only_song_optional = false;
  bool (*song_has_one)(const Song&) = nullptr;
  void (*to_settings)(ServerConfig&, const Song&) = nullptr;
  void (*to_song)(Song&, const ServerConfig&) = nullptr;
  void (*to_template)(SessionTemplate&, const ServerConfig&) = nullptr;
  void (*template_to_song)(Song&, const SessionTemplate&) = nullptr;
};

template <auto SongField, auto ConfigField, auto TemplateField = nullptr>
constexpr Row row(SongSettingRule rule) {
  using S = std::remove_cvref_t<decltype(std::declval<const Song&>().*SongField)>;
  using C = std::remove_cvref_t<decltype(std::declval<const ServerConfig&>().*ConfigField)>;
  Row r;
  r.rule = rule;
  r.only_song_optional = is_optional<S> && !is_optional<C>;
  r.song_has_one = [](const Song& s) { return has_one(s.*SongField); };
  r.to_settings = [](ServerConfig& c, const Song& s) {
    if constexpr (is_optional<S> && !is_optional<C>) {
      if (s.*SongField) c.*ConfigField = *(s.*SongField);
    } else {
      c.*ConfigField = s.*SongField;
    }
  };
  r.to_song = [](Song& s, const ServerConfig& c) { s.*SongField = c.*ConfigField; };
  if constexpr (!std::is_null_pointer_v<decltype(TemplateField)>) {
    r.to_template = [](SessionTemplate& t, const ServerConfig& c) { t.*TemplateField = c.*ConfigField; };
    r.template_to_song = [](Song& s, const SessionTemplate& t) { s.*SongField = t.*TemplateField; };
  }
  return r;
}

constexpr Carry No = Carry::NotTouched;
constexpr Carry Always = Carry::Always;
constexpr Carry IfSongHas = Carry::WhenSongHasOne;
constexpr FromTemplate Default = FromTemplate::Default;
constexpr FromTemplate Template = FromTemplate::Template;
constexpr FromTemplate Running = FromTemplate::RunningSettings;

// The table. Columns, in order: apply_song_to_config, apply_song_to_mixer, a rebuilding load
// (apply_config_and_song, the rebuild check, start-up), the active song renamed, saved from the
// running settings, where a song made from a template takes it.
//
// Why the columns differ where they do:
// - A load that does not rebuild the engine applies the mixer column and then the config column;
//   one that rebuilds applies its own column. Both touch the same rows (checked below), so what
//   the rebuild check compares is what a load applies.
// - recording_format: a load without a rebuild keeps the running format when the song's text is
//   empty; a rebuilding load takes the song's text as it is, so an empty one then records WAV
//   (only "mp3" makes MP3 files).
// - stream_config and the channel mappings: a rebuilding load, like apply_song_to_config, takes
//   them only when the song has them, so a song without stream settings keeps the running ones and
//   a song whose stream settings differ from the running engine's rebuilds it.
// - tempo_source and regions_file: a song without one clears the running one.
// - A rename moves the song's folder, so only the settings read from that folder follow it into
//   the running settings: file tracks, MIDI tracks, tempo source and regions file.
// - A template keeps the topology, the click and the recording options; a song made from it takes
//   the running stream settings and mappings, and starts with no tracks, tempo source or regions.
// The settings ws_port, access_control, token_ttl_hours and auto_advance are never a song's.
constexpr Row kRows[] = {
    //   key                      config     mixer   rebuild    rename  saved  template
    row<&Song::stream_config, &ServerConfig::stream_config>(
        {"stream_config",         IfSongHas, No,     IfSongHas, No,     true,  Running}),
    row<&Song::input_mapping, &ServerConfig::input_mapping>(
        {"input_mapping",         IfSongHas, No,     IfSongHas, No,     true,  Running}),
    row<&Song::output_mapping, &ServerConfig::output_mapping>(
        {"output_mapping",        IfSongHas, No,     IfSongHas, No,     true,  Running}),
    row<&Song::recording_format, &ServerConfig::recording_format, &SessionTemplate::recording_format>(
        {"recording_format",      IfSongHas, No,     Always,    No,     true,  Template}),
    row<&Song::multitrack_recording, &ServerConfig::multitrack_recording, &SessionTemplate::multitrack_recording>(
        {"multitrack_recording",  Always,    No,     Always,    No,     true,  Template}),
    row<&Song::tempo_source, &ServerConfig::tempo_source>(
        {"tempo_source",          Always,    No,     Always,    Always, true,  Default}),
    row<&Song::regions_file, &ServerConfig::regions_file>(
        {"regions_file",          Always,    No,     Always,    Always, true,  Default}),
    row<&Song::click_enabled, &ServerConfig::click_enabled, &SessionTemplate::click_enabled>(
        {"click_enabled",         Always,    No,     Always,    No,     true,  Template}),
    row<&Song::click_sound, &ServerConfig::click_sound, &SessionTemplate::click_sound>(
        {"click_sound",           Always,    No,     Always,    No,     true,  Template}),
    row<&Song::channel_names, &ServerConfig::channel_names, &SessionTemplate::channel_names>(
        {"channel_names",         No,        Always, Always,    No,     true,  Template}),
    row<&Song::bus_names, &ServerConfig::bus_names, &SessionTemplate::bus_names>(
        {"bus_names",             No,        Always, Always,    No,     true,  Template}),
    row<&Song::channel_colors, &ServerConfig::channel_colors, &SessionTemplate::channel_colors>(
        {"channel_colors",        No,        Always, Always,    No,     true,  Template}),
    row<&Song::bus_colors, &ServerConfig::bus_colors, &SessionTemplate::bus_colors>(
        {"bus_colors",            No,        Always, Always,    No,     true,  Template}),
    row<&Song::file_tracks, &ServerConfig::file_tracks>(
        {"file_tracks",           No,        Always, Always,    Always, true,  Default}),
    row<&Song::midi_tracks, &ServerConfig::midi_tracks>(
        {"midi_tracks",           No,        Always, Always,    Always, true,  Default}),
};

// The fields of Song that are no setting: its identity and times, and its mix.
constexpr std::string_view kNotSettings[] = {"id", "name", "created_at", "updated_at", "mixer_state"};

constexpr bool touches(Carry c) { return c != Carry::NotTouched; }

// A load without a rebuild (mixer column, then config column) and a rebuilding load touch the
// same rows, each row through one of the two steps; and what a load applies is saved again.
constexpr bool loads_agree() {
  for (const Row& r : kRows) {
    const bool config = touches(r.rule.to_config), mixer = touches(r.rule.to_mixer);
    if (config && mixer) return false;
    if ((config || mixer) != touches(r.rule.config_and_song)) return false;
    if (touches(r.rule.config_and_song) && !r.rule.saved) return false;
  }
  return true;
}
static_assert(loads_agree(), "a setting a load applies must be applied by both kinds of load, and saved");

// A song without a value cannot clear a setting that always has one.
constexpr bool never_clears_what_cannot_be_cleared() {
  for (const Row& r : kRows) {
    if (!r.only_song_optional) continue;
    for (Carry c : {r.rule.to_config, r.rule.to_mixer, r.rule.config_and_song, r.rule.rename_active})
      if (c == Carry::Always) return false;
  }
  return true;
}
static_assert(never_clears_what_cannot_be_cleared(), "a setting only the song may lack is carried only when it has one");

// The template column names a template field exactly where a template keeps the setting.
constexpr bool template_rows_have_fields() {
  for (const Row& r : kRows)
    if ((r.rule.from_template == FromTemplate::Template) != (r.to_template != nullptr)) return false;
  return true;
}
static_assert(template_rows_have_fields(), "a setting a template keeps needs the template's field");

constexpr auto kRules = [] {
  std::array<SongSettingRule, std::size(kRows)> rules{};
  for (size_t i = 0; i < rules.size(); ++i) rules[i] = kRows[i].rule;
  return rules;
}();

Carry column(const SongSettingRule& rule, SongApply op) {
  switch (op) {
    case SongApply::ToConfig: return rule.to_config;
    case SongApply::ToMixer: return rule.to_mixer;
    case SongApply::ConfigAndSong: return rule.config_and_song;
    case SongApply::RenameActive: return rule.rename_active;
  }
  return Carry::NotTouched;
}

}  // namespace

std::span<const SongSettingRule> song_setting_rules() { return kRules; }

std::span<const std::string_view> song_fields_not_settings() { return kNotSettings; }

void apply_song_settings(ServerConfig& cfg, const Song& song, SongApply op) {
  for (const Row& r : kRows) {
    const Carry how = column(r.rule, op);
    if (how == Carry::NotTouched) continue;
    if (how == Carry::WhenSongHasOne && !r.song_has_one(song)) continue;
    r.to_settings(cfg, song);
  }
}

void store_running_settings(Song& song, const ServerConfig& cfg) {
  for (const Row& r : kRows)
    if (r.rule.saved) r.to_song(song, cfg);
}

void store_running_settings_in_template(SessionTemplate& t, const ServerConfig& cfg) {
  for (const Row& r : kRows)
    if (r.rule.from_template == FromTemplate::Template) r.to_template(t, cfg);
}

void settings_from_template(Song& song, const SessionTemplate& t, const ServerConfig& running) {
  for (const Row& r : kRows) {
    if (r.rule.from_template == FromTemplate::Template)
      r.template_to_song(song, t);
    else if (r.rule.from_template == FromTemplate::RunningSettings)
      r.to_song(song, running);
  }
}

}  // namespace nusk_core::songs
