// Whole-file reads are bounded: only regular files are read, each kind up to its own size, so a
// stored path naming a device or a huge file fails with a clear error instead of eating memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/midi_file.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/setlists.hpp"
#include "core/tempo.hpp"
#include "core/types.hpp"
#include "support/temp_home.hpp"

namespace paths = nusk_core::paths;
using nusk_test::TempHome;
namespace fs = std::filesystem;

namespace {

// A file of `size` zero bytes that takes no room on disk.
void make_sparse(const fs::path& p, uint64_t size) {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

}  // namespace

using BoundedRead = TempHome;

TEST_F(BoundedRead, OnlyRegularFilesAreRead) {
  const fs::path fifo = home_ / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {fifo, fs::path("/dev/zero"), fs::path("/dev/null")}) {
    auto r = paths::read_file(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().message, paths::path_text(p) + " is not a regular file");
    EXPECT_FALSE(paths::read_text_file(p).ok()) << p;
  }
  // A song's tempo source naming a device by its absolute path.
  using nusk_core::types::TempoSource;
  auto map = nusk_core::tempo::resolve_tempo_map(TempoSource{TempoSource::MidiFile{"/dev/zero"}}, "Song");
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error().message, "/dev/zero is not a regular file");
}

TEST_F(BoundedRead, EachKindIsReadUpToItsLimit) {
  const fs::path small = home_ / "four.txt";
  write(small, "abcd");
  EXPECT_EQ(*paths::read_file(small, 4), "abcd");
  auto over = paths::read_text_file(small, 3);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, small.string() + " is larger than 3 bytes");

  struct Case {
    fs::path file;
    uint64_t limit;
  } cases[] = {
      {nusk() / "songs" / "S" / "midi" / "big.mid", paths::kMaxMidiFileBytes},
      {nusk() / "setlists" / "Big.json", paths::kMaxLibraryFileBytes},
  };
  EXPECT_EQ(paths::kMaxMidiFileBytes, 52428800u);
  EXPECT_EQ(paths::kMaxRegionsFileBytes, 10485760u);
  for (const auto& c : cases) make_sparse(c.file, c.limit + 1);

  auto midi = nusk_core::midi_file::load(cases[0].file);
  ASSERT_FALSE(midi.ok());
  EXPECT_EQ(midi.error().message, "~/NUSK/songs/S/midi/big.mid is larger than 52428800 bytes");
  auto setlist = nusk_core::songs::load_named_setlist("Big");
  ASSERT_FALSE(setlist.ok());
  EXPECT_EQ(setlist.error().message, "~/NUSK/setlists/Big.json is larger than 16777216 bytes");

  // At the limit the file is read (and then fails as the MIDI file it is not).
  make_sparse(cases[0].file, paths::kMaxMidiFileBytes);
  midi = nusk_core::midi_file::load(cases[0].file);
  ASSERT_FALSE(midi.ok());
  EXPECT_EQ(midi.error().message.find("larger than"), std::string::npos) << midi.error().message;
}
