// The upload file-name filter with its default names, and the WAV/MP3 check by first bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/api/upload_rules.hpp"

namespace {

using namespace nusk_ws_server::api;

// The checks run tables of inputs through three free functions that need no server, files or
// fixture: the name filter, the choice between a filtered name and a route's default, and the test
// for audio content. The filter works by character and not by byte, so a four-byte emoji turns
// into a single underscore while letters and numbers of any script listed here pass.
TEST(UploadRules, FileNameFilter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"My Song (take 2)!.wav", "My Song _take 2__.wav"},
      {"../x.wav", ".._x.wav"},
      {"abc/def\\ghi", "abc_def_ghi"},
      {"Caf\xC3\xA9 Ol\xC3\xA9.wav", "Caf\xC3\xA9 Ol\xC3\xA9.wav"},          // accented letters stay
      {"\xD0\x9F\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F.mid", "\xD0\x9F\xD0\xB5\xD1\x81\xD0\xBD\xD1\x8F.mid"},  // Cyrillic
      {"\xE6\x9B\xB2.wav", "\xE6\x9B\xB2.wav"},                               // CJK ideograph
      {"\xD9\xA3 \xE2\x85\xAB \xC2\xBD", "\xD9\xA3 \xE2\x85\xAB \xC2\xBD"},   // Nd, Nl, No numbers
      {"song \xF0\x9F\x8E\xB8.wav", "song _.wav"},                           // one '_' for the emoji
      {"tab\there", "tab_here"},
      {"  padded  ", "  padded  "},                                          // nothing trimmed
      {"bad\xFFutf8", "bad_utf8"},                                           // malformed byte
      {"a:b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {"-_.", "-_."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_upload_filename(c.in), c.out);
  }
  // A long name keeps its length, one character for one character.
  const std::string long_name(300, 'a');
  // The filter sets no upper length, not even at 300 characters.
  EXPECT_EQ(sanitize_upload_filename(long_name), long_name);
  EXPECT_EQ(sanitize_upload_filename(std::string(100, '/')), std::string(100, '_'));
}

TEST(UploadRules, DefaultNames) {
  EXPECT_EQ(stored_upload_name(std::nullopt, "track.wav"), "track.wav");
  // These three cannot serve as file names. "..." can, so it is kept, and "/" is filtered to "_"
  // and not replaced by the default.
  for (const char* name : {"", ".", ".."}) EXPECT_EQ(stored_upload_name(std::string(name), "track.mid"), "track.mid");
  EXPECT_EQ(stored_upload_name(std::string("..."), "track.wav"), "...");
  EXPECT_EQ(stored_upload_name(std::string("/"), "regions.csv"), "_");
  EXPECT_EQ(stored_upload_name(std::string("a.csv"), "regions.csv"), "a.csv");
}

TEST(UploadRules, WavOrMp3ByFirstBytes) {
  struct Case {
    std::string head;
    bool ok;
  };
  // Explicit lengths keep the zero bytes: without one, the FF E0 00 row would shrink to two bytes
  // and be refused as too short. After FF the second byte needs its top three bits set, so E0
  // passes and D0 does not.
  const std::vector<Case> cases = {
      {"RIFF", true},
      {"RIFX", false},
      {"RIF", false},
      {"RIFFxxxxAVI ", true},  // any RIFF form
      {"ID3", true},
      {"ID", false},
      {std::string("\xFF\xFB", 2), false},
      {std::string("\xFF\xFB\x90", 3), true},
      {std::string("\xFF\xE0\x00", 3), true},
      {std::string("\xFF\xD0\x00", 3), false},
      {std::string("\xFE\xFB\x90", 3), false},
      {"", false},
      {"OggS", false},
      {"fLaC", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(looks_like_wav_or_mp3(c.head), c.ok);
  }
}

}  // namespace
