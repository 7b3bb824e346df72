// Every library file the program writes reads back as the record that was written, and a write that
// cannot finish leaves the previous file as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "core/auth_settings.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "core/templates.hpp"
#include "support/temp_home.hpp"

namespace paths = nusk_core::paths;
namespace songs = nusk_core::songs;
namespace tpl = nusk_core::templates;
namespace types = nusk_core::types;
namespace audio = nusk_core::audio_types;
using nusk_test::TempHome;
namespace fs = std::filesystem;

namespace {

// A mix that exercises every float form the writer has: tiny, huge, negative zero, whole values,
// values without a short decimal form.
audio::MixerState rich_mix() {
  audio::MixerState m;
  m.buses = {{0, "FOH", 1.0f, false}, {1, "IEM \"A\"", 0.501187f, true}};
  audio::ChannelState c;
  c.id = 0;
  c.name = "Vox \u00e9\u6f22\t\\";
  c.volume = 0.1f;
  // Equal to +0.0 under ==, so a writer that dropped the sign would go unnoticed without the
  // separate signbit check.
  c.pan = -0.0f;
  c.mute = true;
  // The values sit at awkward spots: 3.4e38 is just below the largest float, and 0.333333343 is
  // the float nearest to one third, which comes back changed if too few digits are written.
  c.sends = {{0, 1e-7f, -1.0f, false, true}, {1, 3.4e38f, 0.333333343f, true, false}};
  c.peak_l = 1.5e13f;
  // The smallest positive float; reading it back as zero would be a loss.
  c.peak_r = std::numeric_limits<float>::denorm_min();
  c.effects.eq = audio::EqConfig{true, 80.0f, -3.5f, 0.707f, 1000.0f, 2.0f, 1.0f, 8000.0f, 0.0f, 0.5f};
  c.effects.compressor = audio::CompressorConfig{true, -18.0f, 4.0f, 10.0f, 100.0f, 6.0f, 2.0f};
  c.effects.reverb = audio::ReverbConfig{false, 0.5f, 0.25f, 0.3f, 0.7f, 1.0f};
  m.channels.push_back(c);
  // Apart from its id, name and click flag this channel keeps the defaults, so untouched settings
  // are written and read as well.
  audio::ChannelState click;
  click.id = 1;
  click.name = "CLICK";
  click.is_click = true;
  m.channels.push_back(click);
  return m;
}

songs::Song rich_song(types::TempoSource tempo) {
  songs::Song s;
  s.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The arrow is neither a letter nor a number, so the file name gets '_' in its place while the
  // record must keep the arrow.
  s.name = "Round \u2192 Trip";
  s.created_at = "2025-03-14T19:30:05.123456789+00:00";
  s.updated_at = "2025-03-14T19:30:06+00:00";
  s.mixer_state = rich_mix();
  s.channel_names = {"Vox", "CLICK"};
  s.bus_names = {"FOH", "IEM"};
  // An absent color has to stay in its place in the list, because dropping it would shift the
  // colors after it to other channels.
  s.channel_colors = {"#34d399", std::nullopt};
  s.bus_colors = {std::nullopt, "#3b82f6"};
  // Between the two tracks, the color and each of the three optional numbers appear once with a
  // value and once without.
  s.file_tracks = {{"Pad", "backtracks/pad.wav", "#fff", 0.1, std::nullopt, 123456.789},
                   {"Loop", "/abs/loop.flac", std::nullopt, std::nullopt, 1e-9, std::nullopt}};
  s.midi_tracks = {{"Keys", "midi/keys.mid", "IAC Bus 1", 16, types::MidiChannelMode::Passthrough, "#000"}};
  audio::StreamConfig sc;
  sc.sample_rate = 44100.0;
  sc.buffer_size = 256;
  sc.input_channels = 2;
  sc.output_channels = 8;
  sc.input_device_id = 4294967295u;
  sc.input_mapping = {{0, true}};
  s.stream_config = sc;
  // This is the largest 64-bit unsigned value. A double cannot hold it exactly, so it must not
  // pass through one on the way in or out.
  s.input_mapping = {{0, false}, {18446744073709551615ull, true}};
  s.output_mapping = {{2, true}};
  s.multitrack_recording = true;
  s.recording_format = "mp3";
  s.tempo_source = std::move(tempo);
  s.regions_file = "set.csv";
  s.click_enabled = true;
  s.click_sound = types::ClickSound::Rim;
  return s;
}

}  // namespace

using RoundTrip = TempHome;

// Comparing the text of the reloaded record with the file covers the written fields together,
// including ones that have no check of their own here.
TEST_F(RoundTrip, EveryLibraryFileReadsBackUnchanged) {
  ASSERT_TRUE(paths::ensure_nusk_dir().ok());

  // Songs, with both kinds of tempo source and with none.
  std::vector<songs::Song> all_songs = {rich_song(types::TempoSource{types::TempoSource::Manual{133.25, 7, 8}}),
                                        rich_song(types::TempoSource{types::TempoSource::MidiFile{"tempo.mid"}})};
  // Both must differ: the name decides which file is written, and the id is what load_song
  // searches for.
  all_songs[1].id = "second";
  all_songs[1].name = "Second";
  // push_back may copy an element of its own vector, even when the vector has to grow.
  all_songs.push_back(all_songs[1]);
  all_songs[2].id = "third";
  all_songs[2].name = "Third";
  all_songs[2].tempo_source.reset();
  all_songs[2].stream_config.reset();
  all_songs[2].regions_file.reset();
  for (const auto& s : all_songs) {
    ASSERT_TRUE(songs::save_song(s).ok());
    const std::string file = read(paths::song_file_path(s.name));
    // The file must hold the record exactly as passed in, so saving may not quietly change a field
    // such as updated_at.
    EXPECT_EQ(file, *songs::song_to_json_pretty(s));
    auto back = songs::load_song(s.id);  // no migration may be needed either
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*songs::song_to_json_pretty(*back), file);
    EXPECT_EQ(back->mixer_state, s.mixer_state);  // bit-exact floats, -0 included
    EXPECT_TRUE(std::signbit(back->mixer_state.channels[0].pan));
  }

  // Setlists, with and without an active song.
  for (const songs::Setlist& s : {songs::Setlist{"Main \"Set\"", {"a", "b", "a"}, "b"},
                                  songs::Setlist{"Empty", {}, std::nullopt}}) {
    ASSERT_TRUE(songs::save_named_setlist(s).ok());
    auto back = songs::load_named_setlist(s.name);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
    EXPECT_EQ(*songs::setlist_to_json_pretty(*back), read(paths::setlist_file_path(s.name)));
  }

  // User templates, including copies of every built-in saved as user templates.
  auto user = tpl::builtin_templates();
  // One template gets the difficult float values, since templates have their own writer.
  user[0].mixer_state = rich_mix();
  for (auto& t : user) {
    t.built_in = false;
    // The lookup below uses t.id, so it relies on save_template filling in the cleared id.
    t.id.clear();
    t.name += " (mine)";
    ASSERT_TRUE(tpl::save_template(t).ok());
    const std::string file = read(paths::template_file_path(t.name));
    auto back = tpl::load_template(t.id);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*tpl::template_to_json_pretty(*back), file);
    EXPECT_EQ(back->mixer_state, t.mixer_state);
  }

  // The auth file and the marker.
  const paths::AuthSettings auth{true, 18446744073709551615ull, "00ff\"\\\u00e9"};
  ASSERT_TRUE(paths::write_auth_settings(auth).ok());
  EXPECT_EQ(paths::read_auth_settings(), auth);
  // The marker is plain text, so the quotes go in and come out unescaped, and the name is not
  // cleaned as a file name would be.
  ASSERT_TRUE(paths::write_last_setlist("Main \"Set\"").ok());
  EXPECT_EQ(paths::read_last_setlist(), "Main \"Set\"");
}

// JSON has no form for NaN or infinity, so such a value would make the file unreadable. The save
// must refuse before it touches the old file.
TEST_F(RoundTrip, NonFiniteNumbersNeverReachAFile) {
  auto s = rich_song(types::TempoSource{types::TempoSource::Manual{120.0, 4, 4}});
  ASSERT_TRUE(songs::save_song(s).ok());
  const std::string before = read(paths::song_file_path(s.name));
  // One bad value per round, each in a different part of the record: a mixer float, an optional
  // track number and the tempo.
  for (int which = 0; which < 3; ++which) {
    auto bad = s;
    if (which == 0) bad.mixer_state.channels[0].volume = std::numeric_limits<float>::quiet_NaN();
    if (which == 1) bad.file_tracks[0].offset_secs = std::numeric_limits<double>::infinity();
    if (which == 2) bad.tempo_source = types::TempoSource{types::TempoSource::Manual{-INFINITY, 4, 4}};
    auto st = songs::save_song(bad);
    ASSERT_FALSE(st.ok()) << which;
    const char* keys[] = {"volume", "offset_secs", "bpm"};
    // The message names the JSON key, which tells a user where the bad value sits.
    EXPECT_EQ(st.error().message, std::string("Refusing to store data that would not read back: `") +
                                      keys[which] + "` is not a finite number");
    EXPECT_EQ(read(paths::song_file_path(s.name)), before);
  }
  tpl::SessionTemplate t;
  t.name = "NaN";
  t.mixer_state = rich_mix();
  t.mixer_state.buses[0].volume = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(tpl::save_template(t).ok());
  // This template had no earlier file, so the refusal must not leave even an empty one.
  EXPECT_FALSE(fs::exists(paths::template_file_path("NaN")));
}

TEST_F(RoundTrip, AnInterruptedWriteLeavesTheOldFile) {
  ASSERT_TRUE(paths::ensure_nusk_dir().ok());
  auto s = rich_song(types::TempoSource{types::TempoSource::Manual{120.0, 4, 4}});
  ASSERT_TRUE(songs::save_song(s).ok());
  ASSERT_TRUE(songs::save_named_setlist({"Gig", {"a"}, std::nullopt}).ok());
  ASSERT_TRUE(paths::write_auth_settings({true, 8, "ab"}).ok());
  const std::string song_before = read(paths::song_file_path(s.name));
  const std::string setlist_before = read(paths::setlist_file_path("Gig"));
  const std::string auth_before = read(paths::auth_file_path());

  // The failure stays on for the three saves below, until it is set back to 0.
  paths::set_atomic_rename_failure_for_tests(ENOSPC);
  s.name = s.name;  // same file
  // The new content has to differ from the old. Otherwise an unchanged file would prove nothing,
  // which is also why the setlist and auth values below change.
  s.updated_at = "later";
  // EXPECT lets the test run on after a mismatch, so the line that switches the failure off is
  // still reached.
  EXPECT_FALSE(songs::save_song(s).ok());
  EXPECT_FALSE(songs::save_named_setlist({"Gig", {"a", "b"}, "b"}).ok());
  EXPECT_FALSE(paths::write_auth_settings({false, 1, ""}).ok());
  paths::set_atomic_rename_failure_for_tests(0);

  EXPECT_EQ(read(paths::song_file_path(s.name)), song_before);
  EXPECT_EQ(read(paths::setlist_file_path("Gig")), setlist_before);
  EXPECT_EQ(read(paths::auth_file_path()), auth_before);
  // No temporary files are left behind in any of the folders.
  for (const fs::path& dir : {paths::song_dir(s.name), paths::setlists_dir(), paths::nusk_dir()})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}
