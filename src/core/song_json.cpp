// The JSON forms of a song and of its list entry: each field declared once, the generic reader and
// writers do the rest.
#include "core/songs.hpp"

#include "core/json/record.hpp"
#include "core/library_json.hpp"

namespace nusk_core::songs {

using namespace nusk_core::json;

namespace {

// The seven fields up to bus_names carry no or_default(); the thirteen after them do, so a song
// text that lacks one of those can still be read, recording_format then coming from
// types::default_recording_format. The element count in the second string is written by hand: a
// field added here makes it 21. A new field without or_default() would make song files saved
// before it fail to parse, and the scans note such a file as holding no song.
const auto kSong = record<Song>(
    "struct Song", "struct Song with 20 elements", field("id", &Song::id), field("name", &Song::name),
    field("created_at", &Song::created_at), field("updated_at", &Song::updated_at),
    field("mixer_state", &Song::mixer_state), field("channel_names", &Song::channel_names),
    field("bus_names", &Song::bus_names), field("channel_colors", &Song::channel_colors).or_default(),
    field("bus_colors", &Song::bus_colors).or_default(), field("file_tracks", &Song::file_tracks).or_default(),
    field("midi_tracks", &Song::midi_tracks).or_default(),
    field("stream_config", &Song::stream_config).or_default(),
    field("input_mapping", &Song::input_mapping).or_default(),
    field("output_mapping", &Song::output_mapping).or_default(),
    field("multitrack_recording", &Song::multitrack_recording).or_default(),
    field("recording_format", &Song::recording_format).or_default(types::default_recording_format),
    field("tempo_source", &Song::tempo_source).or_default(),
    field("regions_file", &Song::regions_file).or_default(),
    field("click_enabled", &Song::click_enabled).or_default(),
    field("click_sound", &Song::click_sound).or_default());

// No field has a default here. The four counts are sizes taken by Song::meta(), so a song with 3
// file tracks gives a file_track_count of 3.
const auto kSongMeta = record<SongMeta>(
    "struct SongMeta", "struct SongMeta with 8 elements", field("id", &SongMeta::id),
    field("name", &SongMeta::name), field("created_at", &SongMeta::created_at),
    field("updated_at", &SongMeta::updated_at), field("channel_count", &SongMeta::channel_count),
    field("bus_count", &SongMeta::bus_count), field("file_track_count", &SongMeta::file_track_count),
    field("midi_track_count", &SongMeta::midi_track_count));

}  // namespace

bool json_read(Source& s, Song& v) { return read_record(s, v, kSong); }
// Goes through the same table as json_read, so a key renamed there changes both directions at once
// and songs already on disk keep the old key.
void json_write(Writer& w, const Song& v) { write_record(w, v, kSong); }
bool json_read(Source& s, SongMeta& v) { return read_record(s, v, kSongMeta); }
void json_write(Writer& w, const SongMeta& v) { write_record(w, v, kSongMeta); }

Result<Song> song_from_json(std::string_view text) { return library_json::from_text<Song>(text); }
// The form write_song_text puts on disk; song_to_json below bypasses library_json.
Result<std::string> song_to_json_pretty(const Song& song) { return library_json::file_text(song); }
Result<std::string> song_to_json(const Song& song) { return json::to_string(song); }
Result<std::string> song_meta_to_json(const SongMeta& meta) { return json::to_string(meta); }

}  // namespace nusk_core::songs
