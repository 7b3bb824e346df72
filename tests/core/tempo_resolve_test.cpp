// Reading a song's tempo map and regions list from its folder in the data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/paths.hpp"
#include "core/regions.hpp"
#include "core/tempo.hpp"
#include "support/midi_file_bytes.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace tempo = nusk_core::tempo;
using nusk_core::types::TempoSource;
using namespace smf_bytes;

namespace {

// A song folder with its midi and regions folders in a temporary data folder.
class SongFolder : public nusk_test::TempHome {
 protected:
  // The base SetUp has to run first, so that the temporary home is in place before song_dir is
  // asked for a path and folders are created under it.
  void SetUp() override {
    TempHome::SetUp();
    song_ = nusk_core::paths::song_dir("My Song");
    fs::create_directories(song_ / "midi");
    fs::create_directories(song_ / "regions");
  }
  // Binary mode keeps bytes such as 0x0A from being translated on platforms that do so. The stream
  // is a temporary, so the file is flushed and closed when the statement ends, before a test reads
  // it back. This overload would hide the inherited ones by name, hence the using-declaration
  // after it.
  static void write(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  using TempHome::write;

  fs::path song_;
};

TempoSource midi(std::string path) { return TempoSource{TempoSource::MidiFile{std::move(path)}}; }

// One quarter lasts 1,000,000 us, so a 4/4 bar takes 4 s. That is twice the 2 s of the 120 bpm
// default, which lets a test tell a map read from this file from a default one.
const Bytes kSixty = file(480, {cat({set_tempo(0, 1000000), end_of_track(0)})});

}  // namespace

TEST_F(SongFolder, ResolveTempoMapReadsTheSongsMidiFolder) {
  write(song_ / "midi" / "tempo.mid", kSixty);
  auto m = tempo::resolve_tempo_map(midi("tempo.mid"), "My Song");
  ASSERT_TRUE(m.ok()) << m.error().message;
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->bar_beat_ticks_to_secs(2, 1, 0), 4.0);

  // An absolute path stands for itself.
  write(home_ / "elsewhere.mid", kSixty);
  // This file lies outside the song folder, so the limit on relative paths does not extend to
  // absolute ones.
  auto abs = tempo::resolve_tempo_map(midi((home_ / "elsewhere.mid").string()), "My Song");
  ASSERT_TRUE(abs.ok()) << abs.error().message;
  EXPECT_TRUE(abs->has_value());
}

TEST_F(SongFolder, ResolveTempoMapGivesNoMapWithoutAMidiSource) {
  // Nothing is read: not even a missing file is noticed.
  for (const auto& src : {std::optional<TempoSource>{}, std::optional<TempoSource>{TempoSource{TempoSource::Manual{}}},
                          std::optional<TempoSource>{midi("")}}) {
    auto m = tempo::resolve_tempo_map(src, "Missing Song");
    // Having no map is a success holding an empty optional, distinct from an error.
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(m->has_value());
  }
}

TEST_F(SongFolder, ResolveTempoMapPassesOnReadAndParseErrors) {
  // Only the four-byte chunk tag is present, so parsing stops inside the header.
  write(song_ / "midi" / "bad.mid", std::string("MThd"));
  // A relative path leading out of the song folder is refused like a missing file, even when the
  // file exists there.
  write(home_ / "NUSK" / "songs" / "outside.mid", kSixty);
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"missing.mid", "No such file or directory (os error 2)"},
      {"bad.mid", "MIDI header chunk is truncated"},
      {"../../outside.mid", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto m = tempo::resolve_tempo_map(midi(c.path), "My Song");
    ASSERT_FALSE(m.ok()) << c.path;
    EXPECT_EQ(m.error().message, c.error) << c.path;
  }
  // "../midi" leaves the midi folder but stays in the song folder.
  auto inside = tempo::resolve_tempo_map(midi("../midi/bad.mid"), "My Song");
  // Getting the parse error, not the missing-file one, shows that the file was found and read.
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error().message, "MIDI header chunk is truncated");
}

TEST_F(SongFolder, ResolveRegionsReadsTheSongsRegionsFolderAndSwallowsFailures) {
  write(song_ / "regions" / "good.csv", std::string("1,Intro,1.1,5.1,4.0,red\n2,Verse,5.1,9.1,4.0,blue\n"));
  write(song_ / "regions" / "bad.csv", std::string("1,Intro,x.1,5.1,4.0,red\n"));
  // A lone E9 byte followed by a comma is not valid UTF-8.
  write(song_ / "regions" / "latin1.csv", std::string("1,Caf\xE9,1.1,5.1,4.0,red\n"));
  write(home_ / "NUSK" / "songs" / "outside.csv", std::string("1,Intro,1.1,5.1,4.0,red\n"));
  write(song_ / "midi" / "tempo.mid", kSixty);
  const std::optional<TempoSource> man = TempoSource{TempoSource::Manual{120, 4, 4}};

  const auto got = tempo::resolve_regions(std::string("good.csv"), man, nullptr, "My Song");
  ASSERT_EQ(got.size(), 2u);
  // Bar 5 starts after 4 bars of 2 s each, at 8.0, and bar 9 after 8 bars, at 16.0.
  EXPECT_EQ(got[1], (nusk_core::regions::Region{"Verse", 8.0, 16.0, "blue"}));

  auto map = tempo::resolve_tempo_map(midi("tempo.mid"), "My Song");
  ASSERT_TRUE(map.ok() && map->has_value());
  // The first star unwraps the result and the second the optional; the pointer stays valid only as
  // long as map lives.
  const auto via_map = tempo::resolve_regions(std::string("good.csv"), midi("tempo.mid"), &**map, "My Song");
  ASSERT_EQ(via_map.size(), 2u);
  // The same 16 quarters last 1 s each at 60 bpm, so the start moves from 8.0 to 16.0.
  EXPECT_EQ(via_map[1].start_secs, 16.0);

  struct Case {
    std::optional<std::string> file;
    std::optional<TempoSource> source;
  } empty_cases[] = {
      {std::nullopt, man},
      {std::string(""), man},
      {std::string("good.csv"), std::nullopt},
      {std::string("missing.csv"), man},
      {std::string("bad.csv"), man},
      {std::string("latin1.csv"), man},
      {std::string("../../outside.csv"), man},
      {std::string("good.csv"), midi("tempo.mid")},  // no map loaded
      {std::string("good.csv"), TempoSource{TempoSource::Manual{0, 4, 4}}},
  };
  // The map argument is null for every row, which is what empties the row with a MIDI source
  // although its file exists.
  for (const auto& c : empty_cases)
    EXPECT_TRUE(tempo::resolve_regions(c.file, c.source, nullptr, "My Song").empty()) << c.file.value_or("(none)");
}
