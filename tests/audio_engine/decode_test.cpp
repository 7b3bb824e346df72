// Decoding of every container and codec the engine reads, checked against the samples the files
// were made from (lossless) or against the ffmpeg command's own decode (lossy), plus the error
// and skipped-packet paths, the log lines, and the linear resampler.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_engine/file_track.hpp"
#include "core/log.hpp"

namespace fs = std::filesystem;
using nusk_audio_engine::file_track::decode_file;
using nusk_audio_engine::file_track::DecodedAudio;
using nusk_audio_engine::file_track::probe_file;
using nusk_audio_engine::file_track::resample;

namespace {

// The log pads the level to five characters, hence the leading space. Whole entries are compared
// below, so both prefixes must match the log's format to the character.
const std::string kInfo = " INFO nusk_audio_engine::file_track: ";
const std::string kWarn = " WARN nusk_audio_engine::file_track: ";

// Runs a command found through PATH and waits for it. Returns its exit code, 127 if it could not
// be started, and -1 if the fork or the wait failed or a signal ended the child. argv needs at
// least the command's name.
int run(const std::vector<std::string>& argv) {
  // These pointers borrow the strings in argv, which outlives the call; execvp needs the list
  // closed by a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  // The child leaves through _exit, so that a failed exec neither runs the test process's exit
  // handlers nor flushes its copied output buffers a second time.
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fixtures are made once per build tree by the committed script (it locks and stamps itself,
// so parallel test processes share one run).
const fs::path& fixtures() {
  // A static local is initialised once per process, even with several threads calling, so the
  // script is started by the first test that asks for a fixture and not again.
  static const fs::path dir = [] {
    fs::path d = fs::path(NUSK_BINARY_DIR) / "test_fixtures" / "audio";
    const int rc = run({"bash", std::string(NUSK_SOURCE_DIR) + "/tests/fixtures/make_audio_fixtures.sh",
                        d.string()});
    // A fatal assertion cannot be used in a function that returns a value. The failure is booked
    // on the test that came first, and the path is returned all the same.
    if (rc != 0) ADD_FAILURE() << "fixture script failed with " << rc;
    return d;
  }();
  return dir;
}

fs::path fx(const std::string& name) { return fixtures() / name; }

// A file that cannot be opened gives an empty vector and no error, which is why tests assert that
// their source is not empty before comparing against it.
std::vector<char> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Opening the stream creates or truncates the file, so an empty vector leaves a file of zero
// bytes.
void write_bytes(const fs::path& p, const std::vector<char>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Raw source samples as the decoder must give them back: integers divided by 2^(bits-1).
enum class Raw { U8, S16, S24, S32, F32, F64 };

// The sources are little-endian and interleaved. The 16 and 24 bit cases build each value from its
// bytes, while the 32 and 64 bit ones copy memory and so expect a little-endian host. The loop
// bounds drop an incomplete sample at the end.
std::vector<float> read_raw(const fs::path& p, Raw kind) {
  const std::vector<char> b = read_bytes(p);
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  std::vector<float> out;
  switch (kind) {
    case Raw::U8:
      // Unsigned 8-bit audio has its silence at 128: 0 gives -1.0, 128 gives 0.0 and 255 gives
      // 0.9921875.
      for (std::size_t i = 0; i < b.size(); ++i) out.push_back((static_cast<int>(u[i]) - 128) / 128.0f);
      break;
    case Raw::S16:
      for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        // The bytes are read as unsigned so that a low byte of 0x80 or more does not smear its
        // sign over the high one. The cast then restores the sign: bytes 00 80 make 0x8000, which
        // is -32768 and gives -1.0.
        const auto v = static_cast<std::int16_t>(u[i] | (u[i + 1] << 8));
        out.push_back(static_cast<float>(v) / 32768.0f);
      }
      break;
    case Raw::S24:
      for (std::size_t i = 0; i + 2 < b.size(); i += 3) {
        std::int32_t v = u[i] | (u[i + 1] << 8) | (u[i + 2] << 16);
        // Extends the sign from bit 23: bytes FF FF FF make 16777215, and taking off 16777216
        // leaves -1.
        if (v & 0x800000) v -= 0x1000000;
        out.push_back(static_cast<float>(v) / 8388608.0f);
      }
      break;
    case Raw::S32:
      for (std::size_t i = 0; i + 3 < b.size(); i += 4) {
        std::int32_t v;
        std::memcpy(&v, &b[i], 4);
        // A float holds 24 significant bits, so large 32-bit values are rounded here; the decoder
        // must round the same way for the exact comparison to hold.
        out.push_back(static_cast<float>(v) / 2147483648.0f);
      }
      break;
    case Raw::F32:
      out.resize(b.size() / 4);
      std::memcpy(out.data(), b.data(), out.size() * 4);
      break;
    case Raw::F64:
      for (std::size_t i = 0; i + 7 < b.size(); i += 8) {
        double v;
        std::memcpy(&v, &b[i], 8);
        // Narrowed to float, since that is the type of the decoded samples.
        out.push_back(static_cast<float>(v));
      }
      break;
  }
  return out;
}

// Takes every channels-th sample starting at ch: {L0, R0, L1, R1} with 2 channels and ch 1 gives
// {R0, R1}. channels must not be 0, or the loop would not advance.
std::vector<float> channel(const std::vector<float>& interleaved, std::size_t channels,
                           std::size_t ch) {
  std::vector<float> out;
  for (std::size_t i = ch; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

// Looks only at the length both vectors share, so callers have to compare the sizes themselves
// first.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0.0f;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// Reports a failed decode with its message but lets the test go on with an empty result, because a
// function returning a value cannot use a fatal assertion.
DecodedAudio decode_ok(const fs::path& p, std::uint32_t rate) {
  auto r = decode_file(p, rate);
  EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : DecodedAudio{};
}

// The messages logged as warnings by the file track code, in log order and without the prefix;
// entries of other levels or targets are left out.
std::vector<std::string> warnings(const nusk_core::LogCapture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.entries()) {
    if (e.starts_with(kWarn)) out.push_back(e.substr(kWarn.size()));
  }
  return out;
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "nusk-decode-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Points HOME at another folder for one scope. The environment belongs to the whole process, so
// use this only while no other thread reads it.
class ScopedHome {
 public:
  explicit ScopedHome(const fs::path& home) {
    // getenv's pointer may go stale once setenv runs, so the old value is copied first.
    if (const char* h = std::getenv("HOME")) old_ = h;
    setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) setenv("HOME", old_->c_str(), 1);
    else unsetenv("HOME");
  }

 private:
  // Empty when HOME was not set at all, which the destructor must tell apart from HOME set to an
  // empty string.
  std::optional<std::string> old_;
};

// ---- lossless files: sample-exact against their sources ----

struct Lossless {
  const char* file;
  // Interleaved samples the file was made from; several files can share one source.
  const char* source;
  Raw raw;
  std::size_t channels;
  // The file's own rate, not a target to convert to.
  std::uint32_t rate;
};

TEST(DecodeFile, LosslessFilesGiveTheirSourceSamplesExactly) {
  const Lossless cases[] = {
      {"mono_s16.wav", "src_mono_s16.raw", Raw::S16, 1, 48000},
      {"stereo_u8.wav", "src_stereo_u8.raw", Raw::U8, 2, 48000},
      {"stereo_s16_44k.wav", "src_stereo_s16_44k.raw", Raw::S16, 2, 44100},
      {"stereo_s24.wav", "src_stereo_s24le.raw", Raw::S24, 2, 48000},
      {"stereo_s32.wav", "src_stereo_s32le.raw", Raw::S32, 2, 48000},
      {"stereo_f32.wav", "src_stereo_f32le.raw", Raw::F32, 2, 48000},
      {"stereo_f64.wav", "src_stereo_f64le.raw", Raw::F64, 2, 48000},
      {"stereo_44k.flac", "src_stereo_s16_44k.raw", Raw::S16, 2, 44100},
      {"stereo_s24.flac", "src_stereo_s24le.raw", Raw::S24, 2, 48000},
      {"flac_in.mkv", "src_stereo_s16_44k.raw", Raw::S16, 2, 44100},
      // Probed by content alone.
      {"flac_no_extension", "src_stereo_s16_44k.raw", Raw::S16, 2, 44100},
      // The video track before it is passed over.
      {"video_then_audio.mkv", "src_mono_s16.raw", Raw::S16, 1, 48000},
  };
  // Each file is decoded at its own rate, so no interpolation touches the samples and they can be
  // compared with plain equality.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<float> src = read_raw(fx(c.source), c.raw);
    ASSERT_FALSE(src.empty());
    const DecodedAudio d = decode_ok(fx(c.file), c.rate);
    EXPECT_EQ(d.left, channel(src, c.channels, 0));
    // A mono file leaves the right side empty instead of repeating the left one.
    EXPECT_EQ(d.right, c.channels == 1 ? std::vector<float>{} : channel(src, c.channels, 1));
    EXPECT_EQ(d.stereo, c.channels > 1);
    // The duration counts decoded frames, not what the header says: 24000 frames at 48000 Hz give
    // 0.5. Both sides do the same division, so exact equality holds.
    EXPECT_EQ(d.duration_secs, static_cast<double>(d.left.size()) / c.rate);
  }
}

TEST(DecodeFile, MonoFileAtTargetRateLogsOneInfoLine) {
  nusk_core::LogCapture cap;
  const DecodedAudio d = decode_ok(fx("mono_s16.wav"), 48000);
  EXPECT_TRUE(d.right.empty());
  EXPECT_FALSE(d.stereo);
  EXPECT_EQ(d.duration_secs, 0.5);
  // Comparing the complete list also proves that no warning was logged beside the info line.
  EXPECT_EQ(cap.entries(),
            std::vector<std::string>{kInfo + "Decoded '" + fx("mono_s16.wav").string() +
                                     "': 24000 samples, 0.5s, 1ch@48000Hz → mono@48000Hz"});
}

TEST(DecodeFile, SixChannelsFoldIntoMeansOfEvenAndOddChannels) {
  const std::vector<float> src = read_raw(fx("src_six_s16.raw"), Raw::S16);
  std::vector<float> left, right;
  for (std::size_t i = 0; i + 5 < src.size(); i += 6) {
    // The sum runs in ascending channel order and is divided once. Float addition depends on
    // order, so the exact comparison below needs the decoder to arrive at the same rounding.
    // Taking the mean keeps full-scale input within -1 to 1.
    left.push_back((src[i] + src[i + 2] + src[i + 4]) / 3.0f);
    right.push_back((src[i + 1] + src[i + 3] + src[i + 5]) / 3.0f);
  }
  nusk_core::LogCapture cap;
  const DecodedAudio d = decode_ok(fx("surround_51.wav"), 48000);
  EXPECT_EQ(d.left, left);
  EXPECT_EQ(d.right, right);
  EXPECT_TRUE(d.stereo);
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_TRUE(cap.entries()[0].ends_with(": 24000 samples, 0.5s, 6ch@48000Hz → stereo@48000Hz"))
      << cap.entries()[0];
}

TEST(DecodeFile, OtherRateIsResampledPerChannel) {
  const std::vector<float> src = read_raw(fx("src_stereo_s16_44k.raw"), Raw::S16);
  const std::vector<float> l = channel(src, 2, 0), r = channel(src, 2, 1);
  nusk_core::LogCapture cap;
  const DecodedAudio d = decode_ok(fx("stereo_s16_44k.wav"), 48000);
  // One output step covers 44100 / 48000 = 0.91875 input frames, so 22050 frames become 22050 /
  // 0.91875 = 24000, still half a second.
  const auto expected_len = static_cast<std::size_t>(std::ceil(22050.0 / (44100.0 / 48000.0)));
  EXPECT_EQ(d.left.size(), expected_len);
  EXPECT_EQ(d.right.size(), expected_len);
  // Left and right are split before resampling here; if the decoder interpolated over interleaved
  // data, neighbouring channels would mix and these would differ.
  EXPECT_EQ(d.left, resample(l, 44100, 48000));
  EXPECT_EQ(d.right, resample(r, 44100, 48000));
  EXPECT_EQ(d.duration_secs, static_cast<double>(expected_len) / 48000.0);
  EXPECT_EQ(cap.entries(), std::vector<std::string>{
                               kInfo + "Decoded '" + fx("stereo_s16_44k.wav").string() + "': " +
                               std::to_string(expected_len) +
                               " samples, 0.5s, 2ch@44100Hz → stereo@48000Hz"});
}

TEST(DecodeFile, ResamplingBlockByBlockEqualsResamplingTheWholeChannel) {
  // The decoder resamples each block as it arrives; the result must be what resample() gives on
  // the complete channel, up and down, for block sizes of every container.
  const Lossless cases[] = {
      {"mono_s16.wav", "src_mono_s16.raw", Raw::S16, 1, 48000},
      {"stereo_44k.flac", "src_stereo_s16_44k.raw", Raw::S16, 2, 44100},
      {"stereo_s24.wav", "src_stereo_s24le.raw", Raw::S24, 2, 48000},
  };
  for (const auto& c : cases) {
    const std::vector<float> src = read_raw(fx(c.source), c.raw);
    // The targets cover strong reduction, increase, and for each file its own rate or one close to
    // it. At 44099 from 44100 the step is just above 1, so read positions drift slowly across
    // block borders and an error in the carried position would show.
    for (const std::uint32_t target : {8000u, 44099u, 44100u, 48000u, 96000u, 192001u}) {
      SCOPED_TRACE(testing::Message() << c.file << " at " << target);
      const DecodedAudio d = decode_ok(fx(c.file), target);
      EXPECT_EQ(d.left, resample(channel(src, c.channels, 0), c.rate, target));
      EXPECT_EQ(d.right, c.channels == 1 ? std::vector<float>{}
                                         : resample(channel(src, c.channels, 1), c.rate, target));
    }
  }
}

TEST(DecodeFile, TargetRateZeroGivesNoSamples) {
  nusk_core::LogCapture cap;
  const DecodedAudio d = decode_ok(fx("stereo_s16_44k.wav"), 0);
  EXPECT_TRUE(d.left.empty());
  EXPECT_TRUE(d.right.empty());
  // Must be a plain zero: dividing 0 samples by a rate of 0 would give NaN, which equals nothing.
  EXPECT_EQ(d.duration_secs, 0.0);
  // The flag follows the file's channel count and stays true although the right side has no
  // samples.
  EXPECT_TRUE(d.stereo);
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_TRUE(cap.entries()[0].ends_with(": 0 samples, 0.0s, 2ch@44100Hz → stereo@0Hz"));
}

// ---- lossy files: against the ffmpeg command's decode, delay and padding kept ----

TEST(DecodeFile, LossyFilesMatchTheFfmpegCommandWithinTolerance) {
  // Both sides run the same FFmpeg decoders; only the conversion to float could differ.
  constexpr float kTolerance = 1e-6f;
  for (const char* file : {"ima_adpcm.wav", "ms_adpcm.wav", "vorbis.ogg", "stereo.mp3"}) {
    SCOPED_TRACE(file);
    // The reference holds the ffmpeg command's output as interleaved stereo floats.
    const std::vector<float> ref = read_raw(fx(std::string(file) + ".ref.f32"), Raw::F32);
    ASSERT_FALSE(ref.empty());
    // A new capture for each file, so a warning is booked on the file that caused it.
    nusk_core::LogCapture cap;
    const DecodedAudio d = decode_ok(fx(file), 44100);
    const std::vector<float> l = channel(ref, 2, 0), r = channel(ref, 2, 1);
    // The sizes are asserted first, since the difference below ignores surplus samples. A decoder
    // that trimmed delay or padding differently from the command would fail here.
    ASSERT_EQ(d.left.size(), l.size());
    ASSERT_EQ(d.right.size(), r.size());
    EXPECT_LE(max_abs_diff(d.left, l), kTolerance);
    EXPECT_LE(max_abs_diff(d.right, r), kTolerance);
    EXPECT_TRUE(d.stereo);
    EXPECT_TRUE(warnings(cap).empty());
  }
}

// ---- what the probe is told ----

TEST(DecodeFile, ExtensionIsOnlyAHint) {
  TempDir tmp;
  // Decodes under the proper names serve as the reference. The renamed files are copies in a
  // temporary folder, because the fixtures are shared with other test processes.
  const DecodedAudio flac = decode_ok(fx("stereo_44k.flac"), 44100);
  const DecodedAudio wav = decode_ok(fx("mono_s16.wav"), 48000);
  // An extension that is not UTF-8 gives no hint; a wrong one is outvoted by the content.
  const fs::path not_utf8 = tmp.path / "track.\xff\xfe";
  const fs::path wrong = tmp.path / "mono.flac";
  fs::copy_file(fx("stereo_44k.flac"), not_utf8);
  fs::copy_file(fx("mono_s16.wav"), wrong);
  const DecodedAudio a = decode_ok(not_utf8, 44100);
  EXPECT_EQ(a.left, flac.left);
  EXPECT_EQ(a.right, flac.right);
  EXPECT_EQ(decode_ok(wrong, 48000).left, wav.left);
}

// ---- errors ----

TEST(DecodeFile, ErrorsBeforeDecodingFailTheCall) {
  TempDir tmp;
  const fs::path empty = tmp.path / "empty.wav";
  const fs::path text = tmp.path / "notes.wav";
  write_bytes(empty, {});
  const std::string words = "These are not samples, just words in a file named like audio.\n";
  write_bytes(text, std::vector<char>(words.begin(), words.end()));
  struct Case {
    fs::path path;
    std::string message;
    std::string cause;  // empty: any
  };
  // The expected message tells how far the call got: opening, probing, choosing a track, creating
  // the decoder. A folder can be opened, so it fails only at the probe.
  const Case cases[] = {
      {tmp.path / "missing.wav", "Failed to open audio file: " + (tmp.path / "missing.wav").string(),
       "No such file or directory (os error 2)"},
      {tmp.path, "Failed to probe audio format: " + tmp.path.string(), ""},
      {empty, "Failed to probe audio format: " + empty.string(), ""},
      {text, "Failed to probe audio format: " + text.string(), ""},
      {fx("video_only.mkv"), "No audio track found in file", ""},
      {fx("aac.mp4"), "Failed to create audio decoder", "unsupported codec: aac"},
      // A declared rate this low would make resampling blow the file up hundreds of times.
      {fx("rate_500.wav"), "Failed to create audio decoder", "unsupported sample rate: 500 Hz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    nusk_core::LogCapture cap;
    auto r = decode_file(c.path, 48000);
    ASSERT_FALSE(r.ok());
    // to_string() gives the outer message alone, so the cause has to be checked separately.
    EXPECT_EQ(r.error().to_string(), c.message);
    if (!c.cause.empty()) {
      ASSERT_TRUE(r.error().cause);
      EXPECT_EQ(r.error().cause->message, c.cause);
    }
    // The text of a probe failure's cause is left open, but there must be one.
    if (c.message.starts_with("Failed to probe")) {
      EXPECT_TRUE(r.error().cause);
    }
    // Reading the header alone fails the same way.
    auto probed = probe_file(c.path, 48000);
    ASSERT_FALSE(probed.ok());
    EXPECT_EQ(probed.error().to_string(), c.message);
    // Neither call logs a failure; the caller gets it as the returned error only.
    EXPECT_TRUE(cap.entries().empty());
  }
}

// ---- the size a file announces ----

TEST(ProbeFile, AnnouncesTheLengthDecodingGivesAtTheTargetRate) {
  struct Case {
    const char* file;
    std::uint32_t target;
    double tolerance;  // a share of the decoded length: lossy headers count without delay and padding
  };
  // A tolerance of 0 demands the exact count: the 22050 frames of stereo_s16_44k.wav must be
  // announced as 24000 at 48000 Hz and as 11025 at 22050 Hz. A target of 0 must announce 0.
  const Case cases[] = {
      {"mono_s16.wav", 48000, 0},      {"stereo_s16_44k.wav", 48000, 0}, {"stereo_s16_44k.wav", 22050, 0},
      {"stereo_44k.flac", 44100, 0},   {"flac_in.mkv", 96000, 0},        {"surround_51.wav", 48000, 0},
      {"stereo_s24.wav", 0, 0},        {"vorbis.ogg", 44100, 0.05},      {"stereo.mp3", 48000, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << " at " << c.target);
    nusk_core::LogCapture cap;
    auto probed = probe_file(fx(c.file), c.target);
    ASSERT_TRUE(probed.ok()) << probed.error().to_string();
    // Checked before the decode below, which writes its own info line into the same capture.
    EXPECT_TRUE(cap.entries().empty());
    const DecodedAudio d = decode_ok(fx(c.file), c.target);
    EXPECT_EQ(probed->stereo, d.stereo);
    EXPECT_NEAR(static_cast<double>(probed->frames), static_cast<double>(d.left.size()),
                c.tolerance * static_cast<double>(d.left.size()));
  }
}

TEST(DecodeFile, PathsInsideTheDataFolderAreShortenedInMessages) {
  TempDir home;
  // Declared after the folder, so it is destroyed first and HOME is restored before the folder it
  // points to is deleted.
  ScopedHome scoped(home.path);
  // The messages shorten the home folder to a tilde, so this path must sit below the HOME just
  // set.
  const fs::path dir = home.path / "NUSK" / "songs" / "Intro" / "backtracks";
  fs::create_directories(dir);
  fs::copy_file(fx("mono_s16.wav"), dir / "click.wav");
  nusk_core::LogCapture cap;
  decode_ok(dir / "click.wav", 48000);
  EXPECT_EQ(cap.entries(),
            std::vector<std::string>{kInfo + "Decoded '~/NUSK/songs/Intro/backtracks/click.wav': "
                                             "24000 samples, 0.5s, 1ch@48000Hz → mono@48000Hz"});
  auto missing = decode_file(dir / "gone.wav", 48000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "Failed to open audio file: ~/NUSK/songs/Intro/backtracks/gone.wav");
}

// ---- skipped packets and early ends ----

TEST(DecodeFile, DamagedPacketIsSkippedAndDecodingGoesOn) {
  // Decoded before the capture starts, so that its info line is not among the two entries counted
  // at the end.
  const DecodedAudio clean = decode_ok(fx("ms_adpcm.wav"), 44100);
  nusk_core::LogCapture cap;
  const DecodedAudio d = decode_ok(fx("damaged_ms_adpcm.wav"), 44100);
  EXPECT_EQ(warnings(cap), std::vector<std::string>{"Decode error (skipping packet): Invalid data "
                                                    "found when processing input"});
  // The result is the clean decode with one run of samples (the damaged packet's) taken out.
  ASSERT_LT(d.left.size(), clean.left.size());
  const std::size_t missing = clean.left.size() - d.left.size();
  // Index of the first sample that differs. With clean {1, 2, 3, 4, 5, 6} and got {1, 2, 5, 6},
  // two are missing and the first difference is at 2: the head {1, 2} matches in place and the
  // tail {5, 6} matches two further on.
  const auto first_diff = static_cast<std::size_t>(
      std::mismatch(d.left.begin(), d.left.end(), clean.left.begin()).first - d.left.begin());
  // At least one sample must come before the gap, so that the test shows decoding both before and
  // after the damage.
  ASSERT_GT(first_diff, 0u);
  using Channel = std::vector<float> DecodedAudio::*;
  // The gap is measured on the left channel and applied to both, so the right one must have lost
  // exactly the same frames.
  for (const Channel ch : {&DecodedAudio::left, &DecodedAudio::right}) {
    const std::vector<float>& got = d.*ch;
    const std::vector<float>& full = clean.*ch;
    ASSERT_EQ(got.size(), full.size() - missing);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + first_diff, full.begin()));
    EXPECT_TRUE(std::equal(got.begin() + first_diff, got.end(), full.begin() + first_diff + missing));
  }
  // The warning comes first, as the summary is written once the whole file has been decoded.
  ASSERT_EQ(cap.entries().size(), 2u);
  EXPECT_TRUE(cap.entries()[1].starts_with(kInfo + "Decoded '"));
}

TEST(DecodeFile, ReadErrorEndsTheFileWithWhatWasDecoded) {
  const DecodedAudio clean = decode_ok(fx("vorbis.ogg"), 44100);
  nusk_core::LogCapture cap;
  const DecodedAudio d = decode_ok(fx("vorbis_trailing_garbage.ogg"), 44100);
  // The wording differs from that of a damaged packet: here reading the next packet failed, not
  // decoding one.
  EXPECT_EQ(warnings(cap), std::vector<std::string>{"Decode packet error (skipping): Invalid data "
                                                    "found when processing input"});
  // The garbage follows the real audio, so not a single sample may be lost.
  EXPECT_EQ(d.left, clean.left);
  EXPECT_EQ(d.right, clean.right);
}

TEST(DecodeFile, TruncatedFileGivesTheFramesBeforeTheCut) {
  const DecodedAudio full = decode_ok(fx("stereo_44k.flac"), 44100);
  nusk_core::LogCapture cap;
  const DecodedAudio d = decode_ok(fx("truncated.flac"), 44100);
  ASSERT_GT(d.left.size(), 0u);
  // Besides proving that something was cut, this keeps the comparison below within the full
  // decode.
  ASSERT_LT(d.left.size(), full.left.size());
  EXPECT_TRUE(std::equal(d.left.begin(), d.left.end(), full.left.begin()));
  EXPECT_TRUE(std::equal(d.right.begin(), d.right.end(), full.right.begin()));
  // The frame cut in half cannot be decoded: at most that one packet is reported.
  const auto w = warnings(cap);
  ASSERT_LE(w.size(), 1u);
  for (const auto& line : w) EXPECT_TRUE(line.starts_with("Decode error (skipping packet): "));
}

TEST(DecodeFile, FilesDecodeInParallel) {
  const char* files[] = {"stereo.mp3", "vorbis.ogg", "stereo_44k.flac", "ms_adpcm.wav",
                         "flac_in.mkv", "surround_51.wav"};
  std::vector<DecodedAudio> serial;
  // The serial results are the reference. The target of 48000 Hz makes files of another rate pass
  // through the resampler too, so its state is also exercised in parallel.
  for (const char* f : files) serial.push_back(decode_ok(fx(f), 48000));
  // Sized in advance, so each thread writes an element of its own and the vector never reallocates
  // under them.
  std::vector<DecodedAudio> parallel(std::size(files));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(files); ++i) {
    // i is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and lives until the joins.
    threads.emplace_back([&, i] { parallel[i] = decode_ok(fx(files[i]), 48000); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < std::size(files); ++i) {
    EXPECT_EQ(parallel[i].left, serial[i].left) << files[i];
    EXPECT_EQ(parallel[i].right, serial[i].right) << files[i];
  }
}

// ---- resample ----

TEST(Resample, Table) {
  struct Case {
    std::vector<float> in;
    std::uint32_t from, to;
    std::vector<float> out;
  };
  // Output sample k is read at input position k * from / to, between its two neighbours. For {0,
  // 10} from 1 to 4 the step is 0.25: position 0.25 gives 2.5, and from position 1 on the last
  // sample, 10, is held.
  const Case cases[] = {
      // The last position past the input repeats the last sample.
      {{0, 1, 2, 3}, 1, 2, {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3}},
      {{}, 1, 2, {}},
      {{0.25f}, 22050, 44100, {0.25f, 0.25f}},
      {{0, 10}, 1, 4, {0, 2.5f, 5, 7.5f, 10, 10, 10, 10}},
      // Down: positions 0, 1.5, 3, 4.5.
      {{0, 1, 2, 3, 4, 5}, 3, 2, {0, 1.5f, 3, 4.5f}},
      {{1, 2, 3}, 48000, 0, {}},
      // A source rate of 0 would need endless output: nothing instead.
      {{1, 2, 3}, 0, 48000, {}},
      {{0.1f, -0.7f, 1e-30f}, 44100, 44100, {0.1f, -0.7f, 1e-30f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << ", " << c.in.size() << " in");
    // Exact equality works because the interpolated values in the table can be held exactly by a
    // float, and equal rates must return the input bit for bit.
    EXPECT_EQ(resample(c.in, c.from, c.to), c.out);
  }
}

TEST(Resample, LengthIsTheCeilingOfLengthOverRatio) {
  struct Case {
    std::size_t len;
    std::uint32_t from, to;
    std::size_t expected;
  };
  // The ratio is from / to: 7 frames at ratio 2 give 3.5, rounded up to 4, and 1 frame at ratio 6
  // gives 0.17, rounded up to 1, so a short input does not vanish.
  const Case cases[] = {
      {22050, 44100, 48000, 24000},  // exact
      {1000, 44100, 48000, 1089},    // 1088.43... rounds up
      {1000, 48000, 44100, 919},     // 918.75 rounds up
      {7, 96000, 48000, 4},
      {1, 48000, 8000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << " " << c.from << " -> " << c.to);
    // Interpolating a constant gives the same constant, so any other value in the output would
    // mean a read outside the input or a wrong weight.
    const std::vector<float> in(c.len, 0.5f);
    const std::vector<float> out = resample(in, c.from, c.to);
    EXPECT_EQ(out.size(), c.expected);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.5f; }));
  }
}

}  // namespace
