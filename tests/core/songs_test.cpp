/*
 * Checks how songs are read, written, found, renamed and deleted, mostly by comparing exact JSON,
 * log lines and folder contents. Tests declared with TEST work on values in memory, while those
 * using the Songs fixture put files under its nusk() folder and let the library find them there by
 * the id inside. make_song and song_text give predictable songs with fixed times, so whole files
 * can be compared byte for byte. The rename tests also make chosen steps fail through hooks; a
 * hook stays set until it is cleared, so it is reset before an assertion can leave the test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <regex>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "core/step_hooks.hpp"
#include "core/data_folder.hpp"
#include "server/api/replies.hpp"
#include "support/temp_home.hpp"

namespace paths = nusk_core::paths;
namespace songs = nusk_core::songs;
namespace types = nusk_core::types;
namespace audio = nusk_core::audio_types;
using nusk_core::LogCapture;
using nusk_test::TempHome;
namespace fs = std::filesystem;

namespace {

// Holds the seven keys without a default; the other thirteen of the twenty are left out so the
// reader has to fill them in. The two times differ, so a reader or writer that swapped them would
// be caught.
constexpr const char* kMinimal = R"({
  "id": "id-1",
  "name": "Intro",
  "created_at": "2025-01-01T00:00:00+00:00",
  "updated_at": "2025-01-02T00:00:00+00:00",
  "mixer_state": {"channels": [], "buses": []},
  "channel_names": ["Vox"],
  "bus_names": ["FOH"]
})";

// Leaves the mixer state and the optional fields at their defaults and sets one channel name and
// one bus name. The fixed time makes two songs of the same id and name serialise to the same text.
songs::Song make_song(std::string id, std::string name) {
  songs::Song s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.created_at = s.updated_at = "2025-03-14T19:30:05.123+00:00";
  s.channel_names = {"Vox"};
  s.bus_names = {"FOH"};
  return s;
}

// Gives the pretty form, the same form that the load test expects in a saved file, so tests can
// plant songs without calling save_song and without its log line.
std::string song_text(const std::string& id, const std::string& name) {
  return *songs::song_to_json_pretty(make_song(id, name));
}

}  // namespace

TEST(SongJson, RequiredKeysOnlyTakeDefaultsAndWriteAllTwentyKeys) {
  auto song = songs::song_from_json(kMinimal);
  // ASSERT is needed here because the lines below dereference the result, which holds no song
  // after a failure.
  ASSERT_TRUE(song.ok()) << song.error().message;
  EXPECT_TRUE(song->channel_colors.empty());
  EXPECT_TRUE(song->file_tracks.empty());
  EXPECT_TRUE(song->input_mapping.empty());
  EXPECT_FALSE(song->stream_config.has_value());
  EXPECT_FALSE(song->tempo_source.has_value());
  EXPECT_FALSE(song->regions_file.has_value());
  EXPECT_FALSE(song->multitrack_recording);
  EXPECT_EQ(song->recording_format, "wav");
  EXPECT_FALSE(song->click_enabled);
  EXPECT_EQ(song->click_sound, types::ClickSound::Digital);
  // The pretty form is compared whole, which fixes the key order, the two-space indent, empty
  // lists as [], absent optionals as null and no newline at the end.
  EXPECT_EQ(*songs::song_to_json_pretty(*song),
            "{\n"
            "  \"id\": \"id-1\",\n"
            "  \"name\": \"Intro\",\n"
            "  \"created_at\": \"2025-01-01T00:00:00+00:00\",\n"
            "  \"updated_at\": \"2025-01-02T00:00:00+00:00\",\n"
            "  \"mixer_state\": {\n"
            "    \"channels\": [],\n"
            "    \"buses\": []\n"
            "  },\n"
            "  \"channel_names\": [\n"
            "    \"Vox\"\n"
            "  ],\n"
            "  \"bus_names\": [\n"
            "    \"FOH\"\n"
            "  ],\n"
            "  \"channel_colors\": [],\n"
            "  \"bus_colors\": [],\n"
            "  \"file_tracks\": [],\n"
            "  \"midi_tracks\": [],\n"
            "  \"stream_config\": null,\n"
            "  \"input_mapping\": [],\n"
            "  \"output_mapping\": [],\n"
            "  \"multitrack_recording\": false,\n"
            "  \"recording_format\": \"wav\",\n"
            "  \"tempo_source\": null,\n"
            "  \"regions_file\": null,\n"
            "  \"click_enabled\": false,\n"
            "  \"click_sound\": \"digital\"\n"
            "}");
  // The compact form carries the same twenty keys in the same order, with no spaces or line
  // breaks.
  EXPECT_EQ(*songs::song_to_json(*song),
            R"({"id":"id-1","name":"Intro","created_at":"2025-01-01T00:00:00+00:00","updated_at":"2025-01-02T00:00:00+00:00","mixer_state":{"channels":[],"buses":[]},"channel_names":["Vox"],"bus_names":["FOH"],"channel_colors":[],"bus_colors":[],"file_tracks":[],"midi_tracks":[],"stream_config":null,"input_mapping":[],"output_mapping":[],"multitrack_recording":false,"recording_format":"wav","tempo_source":null,"regions_file":null,"click_enabled":false,"click_sound":"digital"})");
}

TEST(SongJson, ReaderErrors) {
  // The first text lacks both name and bus_names, and the error names the one that comes first in
  // key order. The second also lacks required keys, yet the repeated id is what gets reported. The
  // array case holds six values, one short of bus_names, the seventh and last field without a
  // default.
  struct Case {
    std::string text;
    std::string message_start;
  } cases[] = {
      {R"({"id":"a","created_at":"","updated_at":"","mixer_state":{"channels":[],"buses":[]},"channel_names":[]})",
       "missing field `name`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","name":"n","created_at":"","updated_at":"","mixer_state":{"channels":[],"buses":[]},"channel_names":[],"bus_names":[],"click_enabled":null})",
       "invalid type: null, expected a boolean"},
      {R"(["a","n","","",{"channels":[],"buses":[]},[]])", "invalid length 6, expected struct Song with 20 elements"},
      {R"("song")", "invalid type: string \"song\", expected struct Song"},
      {std::string(kMinimal) + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = songs::song_from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the expected text.
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << r.error().message;
    // The position follows the message, which is why the check above compares a beginning and not
    // the whole text.
    EXPECT_NE(r.error().message.find(" at line "), std::string::npos) << r.error().message;
  }
  // Null for the three optional fields is absent; the array form may stop after seven values.
  auto arr = songs::song_from_json(R"(["a","n","c","u",{"channels":[],"buses":[]},[],[]])");
  ASSERT_TRUE(arr.ok()) << arr.error().message;
  // Values in the array form fill the fields in key order, so the eighth onwards, recording_format
  // among them, take their defaults.
  EXPECT_EQ(arr->recording_format, "wav");
}

// The counts differ where a mix-up is likely: two buses, three file tracks, one MIDI track.
TEST(SongMeta, CountsNamesAndTracksAndWritesItsKeysInOrder) {
  auto s = make_song("x", "Intro");
  s.bus_names = {"FOH", "IEM"};
  // Three colours beside one channel name: the expected channel_count of 1 shows that names are
  // counted, not colours.
  s.channel_colors = {std::nullopt, std::nullopt, std::nullopt};
  // Default-built tracks are enough, since the summary holds their number and nothing of their
  // content.
  s.file_tracks.resize(3);
  s.midi_tracks.resize(1);
  EXPECT_EQ(*songs::song_meta_to_json(s.meta()),
            R"({"id":"x","name":"Intro","created_at":"2025-03-14T19:30:05.123+00:00","updated_at":"2025-03-14T19:30:05.123+00:00","channel_count":1,"bus_count":2,"file_track_count":3,"midi_track_count":1})");
}

// A name comes back only when there is a folder part to cut off. A bare "click.mid" gives nullopt,
// as do texts whose last part is no file name: "", "/" and "a/..". So nullopt can mean that
// nothing needs changing, and a caller must not read it as an empty name.
TEST(ExtractFilename, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"midi/click.mid", "click.mid"}, {"/Users/band/NUSK/songs/A/midi/click.mid", "click.mid"},
      {"click.mid", std::nullopt},     {"", std::nullopt},
      {"/", std::nullopt},             {"a/..", std::nullopt},
      {"./click.mid", "click.mid"},    {"/x", "x"},
      {"regions/set.csv", "set.csv"},
  };
  for (const auto& c : cases) EXPECT_EQ(songs::extract_filename(c.in), c.out) << c.in;
}

using Songs = TempHome;

TEST_F(Songs, LoadFindsByIdAndIgnoresWhatIsNotASongFile) {
  auto missing = songs::load_song("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Song not found: nope");

  // Each decoy that is a readable song has its own id, so a scan that wrongly took it in would
  // show up as a successful load below. Songs count only in a .json file exactly one folder below
  // songs/.
  const fs::path root = nusk() / "songs";
  write(root / "loose.json", song_text("loose", "Loose"));                  // directly in songs/
  write(root / "A" / "A.JSON", song_text("caps", "A"));                     // extension in capitals
  write(root / "A" / "set.json", R"({"name":"Gig","song_ids":["x"]})");    // a setlist file
  write(root / "A" / "broken.json", "{");
  write(root / "A" / "deep" / "D.json", song_text("deep", "D"));            // too deep
  write(root / "B" / "whatever.json", song_text("b-id", "Bee"));            // any file name counts
  // Opening a FIFO for reading normally waits for a writer, so a scan that opened it would hang
  // the test. The folder A must exist by now, which the writes above see to.
  ASSERT_EQ(::mkfifo((root / "A" / "fifo.json").c_str(), 0600), 0);         // must not block the scan
  // The set list has no id, so it is looked up by its name "Gig". The unreadable broken.json lies
  // in the same folder and must not change the error reported.
  for (const char* id : {"loose", "caps", "deep", "Gig"})
    EXPECT_EQ(songs::load_song(id).error().message, std::string("Song not found: ") + id);
  // The id in the file decides: neither the folder B nor whatever.json matches the song's name,
  // Bee.
  auto b = songs::load_song("b-id");
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ(b->name, "Bee");
}

TEST_F(Songs, LoadMigratesOldPathsOnceAndSavesWhereItFoundTheSong) {
  const std::string dir = (nusk() / "songs" / "Intro").string();
  auto s = make_song("id-1", "Intro");
  // An absolute path inside the song's own folder is cut to the part below it: dir +
  // "/backtracks/a.wav" becomes "backtracks/a.wav".
  s.file_tracks.push_back({"Click", dir + "/backtracks/a.wav", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // This path points into another song's folder, so a relative form would lead to the wrong place;
  // it has to stay absolute.
  s.file_tracks.push_back({"Other", (nusk() / "songs" / "Other" / "b.wav").string(), std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt});
  s.midi_tracks.push_back({"Keys", dir + "/midi/keys.mid", "port", 1, types::MidiChannelMode::Remap, std::nullopt});
  // Tempo and regions files are reduced to the bare file name, unlike tracks, which keep their
  // subfolder: "midi/tempo.mid" becomes "tempo.mid", but a track keeps "midi/keys.mid".
  s.tempo_source = types::TempoSource{types::TempoSource::MidiFile{"midi/tempo.mid"}};
  s.regions_file = "regions/set.csv";
  // Written directly so that the old paths reach the disk as they are.
  write(nusk() / "songs" / "Intro" / "Intro.json", *songs::song_to_json_pretty(s));

  LogCapture cap;
  auto loaded = songs::load_song("id-1");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->file_tracks[0].file_path, "backtracks/a.wav");
  EXPECT_EQ(loaded->file_tracks[1].file_path, s.file_tracks[1].file_path);  // another song's folder
  EXPECT_EQ(loaded->midi_tracks[0].file_path, "midi/keys.mid");
  EXPECT_EQ(loaded->tempo_source->midi_file()->file_path, "tempo.mid");
  EXPECT_EQ(loaded->regions_file, "set.csv");
  // Four of the five stored paths change, yet there is one save line: the song is written once
  // after the whole migration.
  EXPECT_EQ(cap.entries(), std::vector<std::string>{
                               " INFO nusk_core::songs: Saved song 'Intro' to ~/NUSK/songs/Intro/Intro.json"});
  // The file must equal the song handed back, so memory and disk agree after the migration.
  EXPECT_EQ(read(nusk() / "songs" / "Intro" / "Intro.json"), *songs::song_to_json_pretty(*loaded));

  // Drops the first load's save line, so an empty log below speaks for the second load alone.
  cap.clear();
  ASSERT_TRUE(songs::load_song("id-1").ok());
  EXPECT_TRUE(cap.entries().empty());  // nothing left to rewrite

  // A bare tempo file name alone does not cause a save.
  auto t = make_song("id-2", "Two");
  t.tempo_source = types::TempoSource{types::TempoSource::MidiFile{"tempo.mid"}};
  write(nusk() / "songs" / "Two" / "Two.json", *songs::song_to_json_pretty(t));
  ASSERT_TRUE(songs::load_song("id-2").ok());
  EXPECT_TRUE(cap.entries().empty());
}

// Creation prepares the folder but leaves writing the song file to a later save.
TEST_F(Songs, CreateFromStateGivesFreshIdsAndNoFile) {
  types::ServerConfig cfg = types::ServerConfig::default_config();
  audio::MixerState mix;
  audio::ChannelState ch;
  ch.name = "Vox";
  // Non-zero meter levels, so the zeros expected below can come only from a reset during creation.
  ch.peak_l = 0.5f;
  ch.peak_r = 0.25f;
  mix.channels.push_back(ch);
  auto a = songs::create_song_from_state("New/Song", mix, cfg);
  // The same name is accepted twice because the first call left a folder without a song file, so
  // no song holds the name yet.
  auto b = songs::create_song_from_state("New/Song", mix, cfg);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->id, b->id);
  // The fixed 4 is the UUID version, and [89ab] is what the variant bits allow for that digit.
  EXPECT_TRUE(std::regex_match(a->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a->id;
  EXPECT_EQ(a->created_at, a->updated_at);
  EXPECT_TRUE(std::regex_match(a->created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << a->created_at;
  // The slash stays in the song's name; in the folder name it is replaced, giving New_Song.
  EXPECT_EQ(a->name, "New/Song");
  EXPECT_EQ(a->mixer_state.channels[0].peak_l, 0.0f);
  EXPECT_EQ(a->mixer_state.channels[0].peak_r, 0.0f);
  ASSERT_TRUE(a->stream_config.has_value());
  EXPECT_EQ(a->stream_config->sample_rate, 48000.0);
  EXPECT_EQ(a->channel_names, cfg.channel_names);
  EXPECT_EQ(a->output_mapping, cfg.output_mapping);
  EXPECT_TRUE(fs::is_directory(nusk() / "songs" / "New_Song" / "recordings"));
  EXPECT_FALSE(fs::exists(nusk() / "songs" / "New_Song" / "New_Song.json"));
}

// The fraction takes the shortest of no, three, six or nine digits that loses nothing: 100000000
// ns is written .100 with its zeros kept, 1000 ns needs six digits as .000001, and 1 ns needs all
// nine.
TEST(Ids, Rfc3339FractionUsesThreeSixOrNineDigits) {
  struct Case {
    uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2025-03-14T19:30:05+00:00"},
      {123000000, "2025-03-14T19:30:05.123+00:00"},
      {100000000, "2025-03-14T19:30:05.100+00:00"},
      {123456000, "2025-03-14T19:30:05.123456+00:00"},
      {1000, "2025-03-14T19:30:05.000001+00:00"},
      {1, "2025-03-14T19:30:05.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(nusk_core::ids::rfc3339_utc(1741980605, c.nanos), c.text);
  // With all bits set, the ones forced to zero stand out: the seventh byte goes from ff to 4f for
  // the version and the ninth from ff to bf for the variant.
  const uint8_t bytes[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(nusk_core::ids::uuid_v4_from_bytes(bytes), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

// Different names can share a folder, because characters such as ? and ! are both replaced.
// Ownership of that folder is judged by the id in the file: another id is refused, the same id may
// save again under a new name.
TEST_F(Songs, SaveRefusesANameWhoseFolderHoldsAnotherSong) {
  ASSERT_TRUE(songs::save_song(make_song("id-1", "Intro?")).ok());
  // "Intro!" sanitises to the same folder and file.
  auto st = songs::save_song(make_song("id-2", "Intro!"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(paths::is_name_conflict(st.error()));
  EXPECT_EQ(st.error().message, "Song name 'Intro!' is already used by the song 'Intro?'");
  // The refused save must not have touched the first song's file.
  EXPECT_EQ(songs::load_song("id-1")->name, "Intro?");
  // Creating applies the same check as saving, though it writes no song file itself.
  auto created = songs::create_song_from_state("Intro.", {}, types::ServerConfig::default_config());
  ASSERT_FALSE(created.ok());
  EXPECT_TRUE(paths::is_name_conflict(created.error()));
  // The same song saved again under a name of the same folder is no conflict.
  auto same = make_song("id-1", "Intro!");
  ASSERT_TRUE(songs::save_song(same).ok());
  EXPECT_EQ(songs::load_song("id-1")->name, "Intro!");
}

TEST_F(Songs, RenameMovesFolderAndFile) {
  ASSERT_TRUE(songs::save_song(make_song("id-1", "Intro")).ok());
  // A recording inside the folder shows whether the folder itself was moved or only the song file
  // written anew.
  write(nusk() / "songs" / "Intro" / "recordings" / "take.wav", "RIFF");
  LogCapture cap;
  // The old place is passed as a path, since the song handed over already carries its new name.
  ASSERT_TRUE(songs::rename_song(make_song("id-1", "Opener"), paths::song_file_path("Intro")).ok());
  EXPECT_FALSE(fs::exists(nusk() / "songs" / "Intro"));
  EXPECT_EQ(songs::song_from_json(read(nusk() / "songs" / "Opener" / "Opener.json"))->name, "Opener");
  // After the folder has moved, the file still has to change its name; an Intro.json left here
  // would be a second file with the same id.
  EXPECT_FALSE(fs::exists(nusk() / "songs" / "Opener" / "Intro.json"));
  EXPECT_TRUE(fs::exists(nusk() / "songs" / "Opener" / "recordings" / "take.wav"));
  // The order counts: the folder moves first, then the save is logged at the new place.
  EXPECT_EQ(cap.entries(), (std::vector<std::string>{
                               " INFO nusk_core::songs: Renamed song folder '" + (nusk() / "songs" / "Intro").string() +
                                   "' -> '" + (nusk() / "songs" / "Opener").string() + "'",
                               " INFO nusk_core::songs: Saved song 'Opener' to ~/NUSK/songs/Opener/Opener.json"}));

  // Names of the same folder: nothing moves, the file is rewritten in place.
  ASSERT_TRUE(songs::save_song(make_song("id-2", "Gig?")).ok());
  cap.clear();
  ASSERT_TRUE(songs::rename_song(make_song("id-2", "Gig!"), paths::song_file_path("Gig?")).ok());
  // With no folder move there is a single line, and the path is still Gig_/Gig_.json.
  EXPECT_EQ(cap.entries(),
            std::vector<std::string>{" INFO nusk_core::songs: Saved song 'Gig!' to ~/NUSK/songs/Gig_/Gig_.json"});
  EXPECT_EQ(songs::load_song("id-2")->name, "Gig!");

  // The new name's folder holds another song: refused, both stay as they were.
  auto st = songs::rename_song(make_song("id-1", "Gig."), paths::song_file_path("Opener"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(paths::is_name_conflict(st.error()));
  EXPECT_EQ(st.error().message, "Song name 'Gig.' is already used by the song 'Gig!'");
  // The refusal has to come before any move, so id-1 is still found under Opener.
  EXPECT_TRUE(fs::exists(nusk() / "songs" / "Opener" / "Opener.json"));
  EXPECT_EQ(songs::load_song("id-2")->name, "Gig!");
}

// A rename that fails at any step leaves the library byte for byte as it was: the new file cannot
// be written, another folder without a song holds the name (never merged into), the name's file
// beside the song's is a copy of it made by hand (never written over), or the name is too long
// for the file system.
TEST_F(Songs, AFailedRenameChangesNothing) {
  ASSERT_TRUE(songs::save_song(make_song("id-1", "Intro")).ok());
  write(nusk() / "songs" / "Intro" / "backtracks" / "a.wav", "A");
  // The same id beside the original makes this a copy of the song, which the rename to "Intro
  // backup" below must not overwrite.
  write(nusk() / "songs" / "Intro" / "Intro backup.json", song_text("id-1", "Intro"));
  write(nusk() / "songs" / "Busy" / "notes.txt", "mine");
  // Maps each relative path to its bytes, and folders to "<dir>". A left-over temporary or an
  // empty new folder therefore shows as an extra key, and a changed file as a different value.
  auto snapshot = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(nusk()))
      out[fs::relative(e.path(), nusk()).string()] = e.is_regular_file() ? read(e.path()) : "<dir>";
    return out;
  };
  const auto before = snapshot();
  const fs::path from = paths::song_file_path("Intro");

  // Makes the atomic replacement of a file fail as if the disk were full. It is switched off right
  // after the call because a failing ASSERT leaves the test at once and would carry the fault into
  // later tests.
  paths::set_atomic_rename_failure_for_tests(ENOSPC);
  auto st = songs::rename_song(make_song("id-1", "Opener"), from);
  paths::set_atomic_rename_failure_for_tests(0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(snapshot(), before);

  // Busy holds just a text file and no song, yet it is refused: moving in would mix the song with
  // someone's files.
  st = songs::rename_song(make_song("id-1", "Busy"), from);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(paths::is_name_conflict(st.error()));
  EXPECT_EQ(st.error().message, "A folder named 'Busy' already exists in the songs folder");
  EXPECT_EQ(snapshot(), before);

  st = songs::rename_song(make_song("id-1", "Intro backup"), from);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(paths::is_name_conflict(st.error()));
  EXPECT_EQ(st.error().message,
            "Song name 'Intro backup' is already used by ~/NUSK/songs/Intro/Intro backup.json, a copy of this song");
  EXPECT_EQ(snapshot(), before);

  // 84 three-byte characters: the folder name (252 bytes) would fit, its file name (257) not.
  std::string cjk;
  for (int i = 0; i < 84; ++i) cjk += "\xe6\xad\x8c";
  st = songs::rename_song(make_song("id-1", cjk), from);
  ASSERT_FALSE(st.ok());
  // An error kind of its own, apart from a name conflict, so callers can tell the two refusals
  // apart.
  EXPECT_TRUE(paths::is_name_too_long(st.error()));
  EXPECT_EQ(st.error().message,
            "Song name is too long for the file system: it makes a file or folder name of 257 bytes, and at most "
            "255 are allowed");
  EXPECT_EQ(snapshot(), before);
}

// A rename, whichever way it goes (the file rewritten in its folder, the folder moved with the
// song, a new folder for a song that shares its folder with another), either moves the song whole
// or, failing at any step, leaves the library as it was: the new file cannot be written, the new
// name's folder is made by someone else between the checks and the move (never merged into or
// replaced), or the old file cannot be removed. No temporary stays.
TEST_F(Songs, ARenameEitherMovesTheSongOrFailingAtAnyStepChangesNothing) {
  // WriteNewFile and RemoveOldFile are raised through the step hook; FolderMadeMeanwhile is acted
  // out by the test itself between prepare and commit.
  enum class Fault { None, WriteNewFile, FolderMadeMeanwhile, RemoveOldFile };
  // A case that succeeds leaves error empty, and one that fails leaves new_file empty.
  struct Case {
    const char* what;
    std::string folder, file, name;  // where the song is, and its new name
    bool shared;                     // the folder also holds another song
    Fault fault;
    std::string error;
    std::string new_file;  // under songs/, when it succeeds
  };
  const std::string eio = "Input/output error (os error 5)";
  const std::string taken = "A folder named 'Opener' already exists in the songs folder";
  // Faults are listed only where their step exists. Renaming Gig_.json to "Gig!" gives the same
  // file name, so there is no old file to remove, and an in-place rename takes no new folder that
  // someone else could make first.
  const Case cases[] = {
      {"in place", "Gig_", "old.json", "Gig!", false, Fault::None, "", "Gig_/Gig_.json"},
      {"in place", "Gig_", "old.json", "Gig!", false, Fault::WriteNewFile, eio, ""},
      {"in place", "Gig_", "old.json", "Gig!", false, Fault::RemoveOldFile, eio, ""},
      {"in place, over the old file", "Gig_", "Gig_.json", "Gig!", false, Fault::WriteNewFile, eio, ""},
      {"folder moves", "Intro", "Intro.json", "Opener", false, Fault::None, "", "Opener/Opener.json"},
      {"folder moves", "Intro", "Intro.json", "Opener", false, Fault::WriteNewFile, eio, ""},
      {"folder moves", "Intro", "Intro.json", "Opener", false, Fault::FolderMadeMeanwhile, taken, ""},
      {"folder moves", "Intro", "Intro.json", "Opener", false, Fault::RemoveOldFile, eio, ""},
      {"shared folder", "Intro", "Intro.json", "Opener", true, Fault::None, "", "Opener/Opener.json"},
      {"shared folder", "Intro", "Intro.json", "Opener", true, Fault::WriteNewFile, eio, ""},
      {"shared folder", "Intro", "Intro.json", "Opener", true, Fault::FolderMadeMeanwhile, taken, ""},
      {"shared folder", "Intro", "Intro.json", "Opener", true, Fault::RemoveOldFile, eio, ""},
  };
  using Step = songs::SongRenameStep;
  // Numbers a separate home for each case, so files from one cannot appear in the snapshots of the
  // next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", fault " + std::to_string(static_cast<int>(c.fault)));
    ::setenv("HOME", (home_ / ("case-" + std::to_string(n++))).c_str(), 1);
    // Asked for after HOME has changed, so that the path lies in this case's home.
    const fs::path songs_dir = paths::songs_dir();
    // The stored name "Old" matches neither folder nor file in any case, so the rename has to work
    // from the path it is given.
    write(songs_dir / c.folder / c.file, song_text("id-1", "Old"));
    write(songs_dir / c.folder / "backtracks" / "a.wav", "A");
    if (c.shared) write(songs_dir / c.folder / "Other.json", song_text("id-2", "Other"));
    auto snapshot = [&] {
      std::map<std::string, std::string> out;
      for (const auto& e : fs::recursive_directory_iterator(paths::nusk_dir()))
        out[fs::relative(e.path(), paths::nusk_dir()).string()] = e.is_regular_file() ? read(e.path()) : "<dir>";
      return out;
    };
    // Not const, because one fault adds a folder that is expected to remain.
    auto before = snapshot();
    // A returned errno makes that step fail, and 0 lets it go on. The hook refers to the loop's c,
    // so it must be cleared before the case ends.
    nusk_core::set_step_hook_for_tests<Step>([&](Step s) {
      return (s == Step::WriteNewFile && c.fault == Fault::WriteNewFile) ||
                     (s == Step::RemoveOldFile && c.fault == Fault::RemoveOldFile)
                 ? EIO
                 : 0;
    });
    // Declared outside the block so that it outlives renaming, which is destroyed before the
    // snapshot is compared; what its destruction does to the files is thus part of the check.
    nusk_core::Status st;
    {
      // The checks are made here, while commit makes the change. Keeping the two apart lets the
      // test slip a folder in between them.
      auto renaming = songs::SongRename::prepare(make_song("id-1", c.name), songs_dir / c.folder / c.file);
      if (!renaming) {
        st = renaming.take_error();
      } else {
        if (c.fault == Fault::FolderMadeMeanwhile) {
          fs::create_directories(songs_dir / "Opener" / "recordings");
          // The foreign folder belongs to the expected state: a failed rename must leave it there,
          // neither merged into nor deleted.
          before["songs/Opener"] = before["songs/Opener/recordings"] = "<dir>";
        }
        st = renaming->commit();
        // finish is called only after a successful commit; on a failure the song has to stay where
        // it was.
        if (st) renaming->finish();
      }
    }
    nusk_core::set_step_hook_for_tests<Step>({});
    if (c.fault != Fault::None) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message, c.error);
      EXPECT_EQ(snapshot(), before);
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message;
    auto found = songs::find_song("id-1");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found->file, songs_dir / c.new_file);
    EXPECT_EQ(found->song.name, c.name);
    // One file for the id shows that the old one is gone, even where its folder stays because
    // another song lives there.
    EXPECT_EQ(songs::find_song_files("id-1")->size(), 1u);
    // The rename note must not outlast a finished rename.
    EXPECT_FALSE(paths::exists_no_follow(found->file.parent_path() / paths::kSongRenameNote));
    // For a shared folder this passes wherever the media ends up; the check binds only the other
    // two routes.
    EXPECT_TRUE(fs::exists(found->file.parent_path() / "backtracks" / "a.wav") || c.shared);
    if (c.shared) {
      // The neighbour stays in the old folder, which is why that folder could not simply be moved.
      EXPECT_EQ(songs::find_song("id-2")->file, songs_dir / c.folder / "Other.json");
    }
    for (const auto& e : fs::directory_iterator(songs_dir))
      EXPECT_FALSE(paths::is_songs_temporary_folder(e.path())) << e.path();
  }
}

// Deletes `id` and removes what the deletion set aside; the error when it failed.
nusk_core::Status delete_whole(std::string_view id, bool delete_files, const songs::Setlist& current = {"Gig", {}, {}}) {
  // Works in two stages: delete_song sets files aside and reports them, and remove_set_aside then
  // removes them for good. The found files are moved into delete_song, so found must not be used
  // afterwards.
  auto found = songs::find_song_files(id);
  if (!found) return found.take_error();
  auto deleted = songs::delete_song(std::move(*found), delete_files, current);
  if (!deleted) return deleted.take_error();
  songs::remove_set_aside(*deleted);
  return {};
}

TEST_F(Songs, DeleteRemovesWhatTheScanFound) {
  ASSERT_TRUE(songs::save_song(make_song("keep-folder", "Intro")).ok());
  write(nusk() / "songs" / "Intro" / "recordings" / "take.wav", "RIFF");
  // Starts after the save, so the save's own log line is not among the entries.
  LogCapture cap;
  ASSERT_TRUE(delete_whole("keep-folder", false).ok());
  EXPECT_FALSE(fs::exists(nusk() / "songs" / "Intro" / "Intro.json"));
  EXPECT_TRUE(fs::exists(nusk() / "songs" / "Intro" / "recordings" / "take.wav"));
  // Nothing but the song's media stays: the file set aside went too.
  EXPECT_EQ(std::distance(fs::directory_iterator(nusk() / "songs" / "Intro"), {}), 4);
  // The current setlist, here the empty default "Gig", is saved even though it never named the
  // song, and its line comes before the deletion's.
  EXPECT_EQ(cap.entries(), (std::vector<std::string>{" INFO nusk_core::songs: Saved setlist 'Gig' (0 songs)",
                                                     " INFO nusk_core::songs: Deleted song 'Intro' (kept folder ~/NUSK/songs/Intro)"}));

  ASSERT_TRUE(songs::save_song(make_song("whole", "Outro")).ok());
  cap.clear();
  ASSERT_TRUE(delete_whole("whole", true).ok());
  EXPECT_FALSE(fs::exists(nusk() / "songs" / "Outro"));
  EXPECT_EQ(cap.entries(), (std::vector<std::string>{" INFO nusk_core::songs: Saved setlist 'Gig' (0 songs)",
                                                     " INFO nusk_core::songs: Deleted song 'Outro' and folder ~/NUSK/songs/Outro"}));

  // Found in a file whose name is not derived from the song's name: that file goes.
  write(nusk() / "songs" / "Old" / "old-name.json", song_text("moved", "Renamed"));
  ASSERT_TRUE(delete_whole("moved", false).ok());
  EXPECT_FALSE(fs::exists(nusk() / "songs" / "Old" / "old-name.json"));

  // A folder holding a second song keeps that song even with delete_files.
  write(nusk() / "songs" / "Shared" / "a.json", song_text("a", "Shared"));
  write(nusk() / "songs" / "Shared" / "b.json", song_text("b", "Other"));
  // delete_files asks for the whole folder, but the second id found in it limits the deletion to
  // the song's own file.
  ASSERT_TRUE(delete_whole("a", true).ok());
  EXPECT_FALSE(fs::exists(nusk() / "songs" / "Shared" / "a.json"));
  EXPECT_TRUE(songs::load_song("b").ok());

  // Two files of one song in one folder (an interrupted rename): the folder goes once.
  write(nusk() / "songs" / "Twice" / "Twice.json", song_text("t", "Twice"));
  write(nusk() / "songs" / "Twice" / "Old.json", song_text("t", "Old"));
  // Both files carry the id t, so neither counts as another song and the folder may go.
  ASSERT_TRUE(delete_whole("t", true).ok());
  EXPECT_FALSE(fs::exists(nusk() / "songs" / "Twice"));

  EXPECT_EQ(delete_whole("a", true).error().message, "Song not found: a");
}

TEST_F(Songs, DeleteRewritesOnlySetlistsThatNamedTheSongAndSavesTheCurrentOne) {
  ASSERT_TRUE(songs::save_song(make_song("x", "Doomed")).ok());
  // The id stands twice in the list and is active too, so removing just the first match would be
  // noticed.
  ASSERT_TRUE(songs::save_named_setlist({"Twice", {"x", "y", "x"}, "x"}).ok());
  ASSERT_TRUE(songs::save_named_setlist({"Active only", {"y"}, "x"}).ok());
  ASSERT_TRUE(songs::save_named_setlist({"Other", {"y"}, "y"}).ok());
  // The bytes are kept to show that a setlist without the song is not written again, not even with
  // equal content.
  const std::string other = read(nusk() / "setlists" / "Other.json");
  write(nusk() / "setlists" / "broken.json", "[");
  LogCapture cap;
  // The setlist in use is saved as the program holds it, without the song.
  auto deleted = songs::delete_song(*songs::find_song_files("x"), false, {"Current", {"x", "z"}, "x"});
  ASSERT_TRUE(deleted.ok()) << deleted.error().message;
  // x leaves the list and is cleared as the active song; z is not made active in its place.
  EXPECT_EQ(deleted->current, (songs::Setlist{"Current", {"z"}, std::nullopt}));
  // The returned setlist is the one on disk, so the caller can go on with it without reading it
  // back.
  EXPECT_EQ(*songs::load_named_setlist("Current"), deleted->current);
  auto twice = songs::load_named_setlist("Twice");
  EXPECT_EQ(twice->song_ids, std::vector<std::string>{"y"});
  EXPECT_EQ(twice->active_song_id, std::nullopt);
  // Named only as the active song: that name is cleared too, the list stays.
  auto active_only = songs::load_named_setlist("Active only");
  EXPECT_EQ(active_only->song_ids, std::vector<std::string>{"y"});
  EXPECT_EQ(active_only->active_song_id, std::nullopt);
  EXPECT_EQ(read(nusk() / "setlists" / "Other.json"), other);
  // A setlist that cannot be parsed must neither stop the deletion nor be overwritten.
  EXPECT_EQ(read(nusk() / "setlists" / "broken.json"), "[");
  auto lines = cap.entries();
  // Directory order is not fixed, so the lines about the setlists may come in either order;
  // sorting makes the comparison stable.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{" INFO nusk_core::songs: Deleted song 'Doomed' (kept folder ~/NUSK/songs/Doomed)",
                                             " INFO nusk_core::songs: Removed song x from setlist 'Active only'",
                                             " INFO nusk_core::songs: Removed song x from setlist 'Twice'",
                                             " INFO nusk_core::songs: Saved setlist 'Current' (1 songs)"}));
}

// The same function takes a song or an HttpError. A song gives status 200 and its compact JSON; an
// error keeps its own status and sends its message as plain text, not wrapped in JSON.
TEST(SongReply, SongOrError) {
  const auto s = make_song("x", "Intro");
  const auto ok = nusk_ws_server::api::song_json_response(s);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json");
  EXPECT_EQ(ok.body, *songs::song_to_json(s));
  const auto err =
      nusk_ws_server::api::song_json_response(nusk_ws_server::http::HttpError{404, "Song not found: x"});
  EXPECT_EQ(err.status, 404);
  EXPECT_EQ(err.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(err.body, "Song not found: x");
}
