#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/auth_settings.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/recording_paths.hpp"
#include "support/temp_home.hpp"

namespace paths = nusk_core::paths;
namespace songs = nusk_core::songs;
using nusk_core::LogCapture;
using nusk_test::TempHome;
namespace fs = std::filesystem;

using Auth = TempHome;

TEST_F(Auth, ReadTable) {
  EXPECT_EQ(paths::read_auth_settings(), (paths::AuthSettings{false, 8, ""}));  // no file
  fs::create_directories(nusk());
  struct Case {
    const char* text;
    paths::AuthSettings want;
  } cases[] = {
      {R"({"access_control": true})", {true, 8, ""}},
      {R"({"token_ttl_hours": 24, "other": [1, {"x": null}]})", {false, 24, ""}},
      {R"([true, 12])", {true, 12, ""}},
      {R"({"access_control": true, "token_ttl_hours": 18446744073709551615, "secret": "ab"})",
       {true, 18446744073709551615ull, "ab"}},
  };
  for (const auto& c : cases) {
    write(nusk() / ".auth.json", c.text);
    const auto f = paths::load_auth_file();
    EXPECT_FALSE(f.damaged) << c.text;
    EXPECT_EQ(f.settings, c.want) << c.text;
  }
}

TEST_F(Auth, DamagedFileKeepsAccessControlOnAndIsNeverReplaced) {
  fs::create_directories(nusk());
  const char* damaged[] = {
      R"({"access_control": false, "token_ttl_hours": -1})",
      R"({"token_ttl_hours": 1.5})",
      R"({"token_ttl_hours": "24"})",
      R"({"secret": "a", "secret": "b"})",
      R"({"access_control": null})",
      R"([false, 8, "", 1])",
      R"({} x)",
      "\xff",
  };
  for (const char* text : damaged) {
    write(nusk() / ".auth.json", text);
    fs::permissions(nusk() / ".auth.json", fs::perms::owner_read | fs::perms::owner_write);
    LogCapture cap;
    const auto f = paths::load_auth_file();
    EXPECT_TRUE(f.damaged) << text;
    EXPECT_EQ(f.settings, (paths::AuthSettings{true, 8, ""})) << text;
    ASSERT_EQ(cap.entries().size(), 1u);
    EXPECT_EQ(cap.entries()[0].rfind(" WARN nusk_core::paths: Cannot read ~/NUSK/.auth.json: ", 0), 0u)
        << cap.entries()[0];
    auto st = paths::write_auth_settings({false, 8, "00"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(read(nusk() / ".auth.json"), text);
  }
}

TEST_F(Auth, WriteGivesFiveLinesOwnerOnly) {
  EXPECT_FALSE(paths::write_auth_settings({}).ok());  // the data folder is not created here
  fs::create_directories(nusk());
  const mode_t old_mask = ::umask(0);  // even a permissive mask gives 0600
  auto st = paths::write_auth_settings({});
  ::umask(old_mask);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(read(nusk() / ".auth.json"),
            "{\n  \"access_control\": false,\n  \"token_ttl_hours\": 8,\n  \"secret\": \"\"\n}");
  struct stat sb;
  ASSERT_EQ(::stat((nusk() / ".auth.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  const paths::AuthSettings s{true, 24, std::string(64, 'a')};
  ASSERT_TRUE(paths::write_auth_settings(s).ok());
  EXPECT_EQ(paths::read_auth_settings(), s);
}

namespace {

// Runs fn with TZ set to tz, restoring the previous zone afterwards.
template <class Fn>
void with_tz(const char* tz, Fn&& fn) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", tz, 1);
  ::tzset();
  fn();
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

std::vector<std::string> names_of(const std::vector<fs::path>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.filename().string());
  return out;
}

}  // namespace

using Recording = TempHome;

TEST_F(Recording, NamesFollowStampNameAndFormat) {
  const std::time_t when = 1741980605;  // 2025-03-14 19:30:05 UTC
  with_tz("UTC0", [&] {
    auto multi = songs::generate_recording_paths_at(when, "Intro Jam", {"Vocals", "Guitar 1"}, true, "wav");
    EXPECT_EQ(names_of(multi), (std::vector<std::string>{"20250314193005_Vocals.wav", "20250314193005_Guitar 1.wav",
                                                          "20250314193005_Intro Jam.wav"}));
    EXPECT_EQ(multi[0].parent_path(), nusk() / "songs" / "Intro Jam" / "recordings");
    EXPECT_EQ(names_of(songs::generate_recording_paths_at(when, "Intro Jam", {"Vocals"}, false, "mp3")),
              std::vector<std::string>{"20250314193005_Intro Jam.mp3"});
    EXPECT_EQ(names_of(songs::generate_recording_paths_at(when, "S", {"Kick/Snare", ""}, true, "MP3")),
              (std::vector<std::string>{"20250314193005_Kick_Snare.wav", "20250314193005_Untitled.wav",
                                        "20250314193005_S.wav"}));
    EXPECT_EQ(names_of(songs::generate_recording_paths_at(when, "S", {}, true, "")),
              std::vector<std::string>{"20250314193005_S.wav"});
  });
  with_tz("CET-1", [&] {
    EXPECT_EQ(names_of(songs::generate_recording_paths_at(when, "S", {}, false, "wav")),
              std::vector<std::string>{"20250314203005_S.wav"});
  });
}

TEST_F(Recording, ClashingNamesGetNumbers) {
  const std::time_t when = 1741980605;
  with_tz("UTC0", [&] {
    // Two channels that sanitise alike and a channel named like the song.
    auto p = songs::generate_recording_paths_at(when, "Jam", {"Gtr?", "Gtr!", "Jam"}, true, "wav");
    EXPECT_EQ(names_of(p), (std::vector<std::string>{"20250314193005_Gtr_.wav", "20250314193005_Gtr__2.wav",
                                                     "20250314193005_Jam.wav", "20250314193005_Jam_2.wav"}));
    // A take started in the same second finds the earlier files on disk.
    for (const auto& f : p) write(f, "RIFF");
    auto again = songs::generate_recording_paths_at(when, "Jam", {"Gtr?"}, true, "wav");
    EXPECT_EQ(names_of(again), (std::vector<std::string>{"20250314193005_Gtr__3.wav", "20250314193005_Jam_3.wav"}));
  });
}

// Every file name of a take fits its folder, with room left for the number a clash adds: the name
// part is cut at a character boundary, whatever the script and however long the song's or the
// channel's name. A song name as long as a song folder allows can be recorded.
TEST_F(Recording, LongNamesAreCutAtACharacterToFitTheFolder) {
  const std::time_t when = 1741980605;
  const std::string stamp = "20250314193005_";
  const fs::path songs_dir = paths::songs_dir();
  fs::create_directories(songs_dir);
  const size_t name_max = static_cast<size_t>(::pathconf(songs_dir.c_str(), _PC_NAME_MAX));
  ASSERT_GE(name_max, 64u);
  const size_t room = name_max - stamp.size() - 4 - 4;  // "_999" and ".wav" stay free
  struct Script {
    const char* what;
    std::string ch;      // one character
    std::string stored;  // what it is in a file name
  };
  const Script scripts[] = {
      {"ASCII", "a", "a"},
      {"Cyrillic", "\xd0\x96", "\xd0\x96"},             // Ж
      {"CJK", "\xe4\xb8\xad", "\xe4\xb8\xad"},        // 中
      {"CJK beyond the BMP", "\xf0\xa0\x80\x80", "\xf0\xa0\x80\x80"},  // U+20000
      {"emoji", "\xf0\x9f\x8e\xb8", "_"},               // 🎸 is no letter
  };
  const auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  with_tz("UTC0", [&] {
    for (const auto& sc : scripts) {
      const size_t k = sc.stored.size();
      // Around the room, and the longest name a song folder takes.
      for (const size_t chars : {room / k - 1, room / k, room / k + 1, room / k + 2, name_max / sc.ch.size()}) {
        const std::string name = repeat(sc.ch, chars);
        SCOPED_TRACE(testing::Message() << sc.what << ", " << chars << " characters, " << name.size() << " bytes");
        const std::string want = repeat(sc.stored, std::min(chars, room / k));
        // Two channels and the song named alike: numbered as any clash.
        const auto p = songs::generate_recording_paths_at(when, name, {name, name}, true, "wav");
        EXPECT_EQ(names_of(p), (std::vector<std::string>{stamp + want + ".wav", stamp + want + "_2.wav",
                                                          stamp + want + "_3.wav"}));
        // They can be made, and so can the highest number a clash gives.
        const fs::path dir = p[0].parent_path();
        fs::create_directories(dir);
        for (const auto& f : {p[0], p[1], p[2], songs::numbered_recording_path(p[0], songs::kMaxRecordingNameNumber)}) {
          const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          EXPECT_GE(fd, 0) << f.filename() << ": " << std::strerror(errno);
          if (fd >= 0) ::close(fd);
        }
        fs::remove_all(dir.parent_path());
      }
    }
    // A channel name far longer than any file name, and a cut that would leave a space at the end.
    const std::string cyrillic = repeat("\xd0\x96", 500);
    const std::string spaced = std::string(room - 1, 'a') + " b";
    EXPECT_EQ(names_of(songs::generate_recording_paths_at(when, "S", {cyrillic, spaced}, true, "mp3")),
              (std::vector<std::string>{stamp + repeat("\xd0\x96", room / 2) + ".mp3",
                                        stamp + std::string(room - 1, 'a') + ".mp3", stamp + "S.mp3"}));
  });
}

// A take's folder, held open, is named where it is now: under its song's new name after a rename;
// where it was opened once it has left the songs folder (a deleted song's folder set aside, then
// removed). The song's own folder is never made for it; the default song's folder is, with its
// parents.
TEST_F(Recording, ATakesFolderIsNamedWhereItIsNow) {
  const fs::path songs_dir = paths::songs_dir();
  fs::create_directories(songs_dir / "Song");
  bool made = false;
  auto folder = songs::RecordingsFolder::in_song_folder(songs_dir / "Song", made);
  ASSERT_TRUE(folder.ok()) << folder.error().message;
  EXPECT_TRUE(made);
  const fs::path opened = songs_dir / "Song" / "recordings";
  EXPECT_EQ(folder->path_now(), opened);
  fs::rename(songs_dir / "Song", songs_dir / "Renamed");
  EXPECT_EQ(folder->path_now(), songs_dir / "Renamed" / "recordings");
  EXPECT_EQ(folder->now(opened / "take.wav"), songs_dir / "Renamed" / "recordings" / "take.wav");
  fs::rename(songs_dir / "Renamed", songs_dir / ".deleted-1");
  EXPECT_EQ(folder->path_now(), opened);
  fs::remove_all(songs_dir / ".deleted-1");
  EXPECT_EQ(folder->path_now(), opened);

  auto gone = songs::RecordingsFolder::in_song_folder(songs_dir / "Song", made);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "No such file or directory");
  EXPECT_FALSE(made);
  EXPECT_FALSE(fs::exists(songs_dir / "Song"));

  std::vector<fs::path> made_list;
  auto fallback = songs::RecordingsFolder::with_parents(songs_dir / "My Song" / "recordings", made_list);
  ASSERT_TRUE(fallback.ok()) << fallback.error().message;
  EXPECT_EQ(made_list, (std::vector<fs::path>{songs_dir / "My Song" / "recordings", songs_dir / "My Song"}));
  EXPECT_EQ(fallback->path_now(), songs_dir / "My Song" / "recordings");
}
