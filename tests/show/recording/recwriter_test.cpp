// The recording writer: WAV bytes, routing of a multitrack take, MP3 takes read back through our
// decoder, exclusive names, WAV roll-over, and the failures that must neither lose the ring nor the
// other files of a take.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio_engine/file_track.hpp"
#include "audio_engine/engine_fixture.hpp"
#include "recording_targets.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "support/temp_home.hpp"
#include "show/recording/recording_writer.hpp"

namespace {

using nusk_audio_engine::playback::next_start_id;

namespace fs = std::filesystem;
namespace rec = nusk_audio_engine::recording;
using namespace nusk_ws_server;

using Bytes = std::vector<uint8_t>;

Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

uint32_t u32_at(const Bytes& b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

// The samples of a WAV file written by the writer, after checking that its header describes it.
std::vector<float> wav_samples(const fs::path& p, uint16_t channels, uint32_t rate) {
  const Bytes b = file_bytes(p);
  EXPECT_GE(b.size(), kWavHeaderBytes) << p;
  if (b.size() < kWavHeaderBytes) return {};
  const uint32_t data = static_cast<uint32_t>(b.size() - kWavHeaderBytes);
  const auto h = wav_header(channels, rate, data);
  EXPECT_TRUE(std::equal(h.begin(), h.end(), b.begin())) << p;
  std::vector<float> out(data / 4);
  std::memcpy(out.data(), b.data() + kWavHeaderBytes, data);
  return out;
}

// Channel c of frame j of a recording: every value tells where it came from.
float mark(uint64_t c, uint64_t j) { return static_cast<float>(c * 10000 + j) / 65536.0f; }

// The engine's side of a take: fills free blocks and hands them to the writer.
class FakeEngine {
 public:
  explicit FakeEngine(uint64_t channels) : channels_(channels) {
    auto [audio, writer] = rec::create_recording_ring(channels);
    audio_ = std::move(audio);
    writer_ = std::move(writer);
    blocks_ = writer_.blocks;
    state_->active.store(true);
  }

  // Sends `frames` frames in blocks of `block` frames; waits for free blocks when the writer runs.
  void play(uint64_t frames, uint64_t block, const std::function<float(uint64_t, uint64_t)>& value = mark) {
    for (uint64_t done = 0; done < frames;) {
      rec::RecordingBlock b;
      while (!audio_.free_consumer.pop(b)) std::this_thread::yield();
      const uint64_t n = std::min(block, frames - done);
      b.channels = channels_;
      b.frames = n;
      for (uint64_t j = 0; j < n; ++j)
        for (uint64_t c = 0; c < channels_; ++c) b.samples[j * channels_ + c] = value(c, done + j);
      while (!audio_.filled_producer.push(std::move(b))) std::this_thread::yield();
      done += n;
    }
  }
  void push_empty_block() {
    rec::RecordingBlock b;
    ASSERT_TRUE(audio_.free_consumer.pop(b));
    b.frames = 0;
    ASSERT_TRUE(audio_.filled_producer.push(std::move(b)));
  }
  void stop() { state_->active.store(false); }

  WriterJob job(std::vector<fs::path> paths, size_t mono, std::string format = "wav") {
    WriterJob j;
    j.paths = std::move(paths);
    j.format = std::move(format);
    j.rings = std::move(writer_);
    j.state = state_;
    j.mono_count = mono;
    j.sample_rate = 48000;
    return j;
  }

  // True when the ring pair handed back is the one this engine feeds, with every block back home.
  bool owns(rec::WriterRingPair& back) {
    if (!back.filled_consumer || !back.free_producer) return false;
    rec::RecordingBlock b;
    if (!audio_.free_consumer.pop(b)) return false;
    b.channels = channels_;
    b.frames = 1;
    if (!audio_.filled_producer.push(std::move(b)) || !back.filled_consumer.pop(b)) return false;
    return back.free_producer.push(std::move(b)) && audio_.free_consumer.available() == blocks_;
  }
  std::shared_ptr<rec::RecordingState> state() const { return state_; }

 private:
  uint64_t channels_;
  size_t blocks_ = 0;
  rec::AudioRingPair audio_;
  rec::WriterRingPair writer_;
  std::shared_ptr<rec::RecordingState> state_ = std::make_shared<rec::RecordingState>();
};

class RecordingWriter : public nusk_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    dir_ = home_ / "take";
    fs::create_directories(dir_);
  }
  fs::path at(const std::string& name) const { return dir_ / name; }
  std::vector<std::string> shown(std::initializer_list<const char*> names) const {
    std::vector<std::string> out;
    for (const char* n : names) out.push_back(nusk_core::paths::log_path(at(n)));
    return out;
  }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (auto& e : log_.entries())
      if (e.rfind("ERROR", 0) == 0) out.push_back(e);
    return out;
  }

  fs::path dir_;
  nusk_core::LogCapture log_;
};

TEST(RecordingWriterWav, HeaderBytes) {
  const Bytes stereo = {'R', 'I', 'F', 'F', 140, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                        40, 0, 0, 0, 0xFE, 0xFF, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xDC, 0x05, 0,
                        8, 0, 32, 0, 22, 0, 32, 0, 3, 0, 0, 0,
                        0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
                        'd', 'a', 't', 'a', 80, 0, 0, 0};
  const Bytes mono = {'R', 'I', 'F', 'F', 60, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                      40, 0, 0, 0, 0xFE, 0xFF, 1, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0,
                      4, 0, 32, 0, 22, 0, 32, 0, 1, 0, 0, 0,
                      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
                      'd', 'a', 't', 'a', 0, 0, 0, 0};
  const auto s = wav_header(2, 48000, 80);
  const auto m = wav_header(1, 44100, 0);
  EXPECT_EQ(Bytes(s.begin(), s.end()), stereo);
  EXPECT_EQ(Bytes(m.begin(), m.end()), mono);
}

TEST_F(RecordingWriter, EmptyTakeGivesBareHeaderAndTheRingBack) {
  FakeEngine engine(2);
  engine.stop();
  WriterResult r = run_recording_writer(engine.job({at("mix.wav")}, 0));
  const Bytes b = file_bytes(at("mix.wav"));
  const auto h = wav_header(2, 48000, 0);
  EXPECT_EQ(b, Bytes(h.begin(), h.end()));
  EXPECT_EQ(u32_at(b, 4), 60u);
  EXPECT_EQ(r.files, shown({"mix.wav"}));
  EXPECT_TRUE(engine.owns(r.rings));
  const std::vector<std::string> expected = {
      " INFO nusk_ws_server::handlers: Recording stereo FOH to: " + at("mix.wav").string(),
      " INFO nusk_ws_server::handlers: Writer thread finished: 0 frames written to 1 files"};
  EXPECT_EQ(log_.entries(), expected);
}

TEST_F(RecordingWriter, TenStereoFramesAndAnEmptyBlock) {
  FakeEngine engine(2);
  engine.push_empty_block();
  engine.play(10, 1024);
  engine.stop();
  WriterResult r = run_recording_writer(engine.job({at("mix.wav")}, 0));
  const Bytes b = file_bytes(at("mix.wav"));
  ASSERT_EQ(b.size(), 148u);
  EXPECT_EQ(u32_at(b, 4), 140u);
  EXPECT_EQ(u32_at(b, 64), 80u);
  const std::vector<float> s = wav_samples(at("mix.wav"), 2, 48000);
  for (uint64_t j = 0; j < 10; ++j) {
    EXPECT_EQ(s[2 * j], mark(0, j));
    EXPECT_EQ(s[2 * j + 1], mark(1, j));
  }
  EXPECT_EQ(log_.entries().back(),
            " INFO nusk_ws_server::handlers: Writer thread finished: 10 frames written to 1 files");
  EXPECT_TRUE(engine.owns(r.rings));
}

// Three inputs and the mix, written by the thread while the engine plays more blocks than the
// ring holds.
TEST_F(RecordingWriter, MultitrackRoutesEachInputToItsMonoFileAndTheLastPairToTheMix) {
  constexpr uint64_t kFrames = 100 * 128 + 77;
  FakeEngine engine(5);
  auto handle = start_recording_writer(engine.job({at("a.wav"), at("b.wav"), at("c.wav"), at("song.wav")}, 3));
  engine.play(kFrames, 128);
  engine.stop();
  std::optional<WriterResult> r = handle.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files, shown({"a.wav", "b.wav", "c.wav", "song.wav"}));
  const char* mono[] = {"a.wav", "b.wav", "c.wav"};
  for (uint64_t c = 0; c < 3; ++c) {
    const std::vector<float> s = wav_samples(at(mono[c]), 1, 48000);
    ASSERT_EQ(s.size(), kFrames);
    for (uint64_t j = 0; j < kFrames; ++j) ASSERT_EQ(s[j], mark(c, j)) << "input " << c << " frame " << j;
  }
  const std::vector<float> mix = wav_samples(at("song.wav"), 2, 48000);
  ASSERT_EQ(mix.size(), 2 * kFrames);
  for (uint64_t j = 0; j < kFrames; ++j) {
    ASSERT_EQ(mix[2 * j], mark(3, j)) << j;
    ASSERT_EQ(mix[2 * j + 1], mark(4, j)) << j;
  }
  EXPECT_TRUE(engine.owns(r->rings));
  EXPECT_FALSE(handle.wait_for(std::chrono::milliseconds(0))) << "the result is handed out once";
}

// A tone played into an MP3 take decodes back to the whole played length. No tag is written, so
// the decoder trims nothing: the take starts after the first frame, which LAME reserves for a tag
// and our decoder reads as 1152 samples of silence, and the codec delay (576 samples of the encoder
// and 529 of the decoder); after it come the played samples and at most 1152 samples of padding
// that complete the last frame. So the decoded length lies in [2257 + played, 3409 + played], and
// the tone holds its level up to its last played sample.
TEST_F(RecordingWriter, Mp3TakeDecodesBackToThePlayedLength) {
  constexpr uint64_t kFrames = 48000 + 333;
  constexpr size_t kLead = 1152 + 576 + 529;
  const auto tone = [](uint64_t c, uint64_t j) {
    return 0.5f * static_cast<float>(std::sin(2 * M_PI * (440.0 + 110.0 * c) * j / 48000.0));
  };
  const auto rms = [](const std::vector<float>& s, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(to - from));
  };
  FakeEngine engine(3);
  auto handle = start_recording_writer(engine.job({at("voc.mp3"), at("song.mp3")}, 1, "mp3"));
  engine.play(kFrames, 256, tone);
  engine.stop();
  std::optional<WriterResult> r = handle.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files, shown({"voc.mp3", "song.mp3"}));
  for (const char* name : {"voc.mp3", "song.mp3"}) {
    const Bytes b = file_bytes(at(name));
    ASSERT_GT(b.size(), 1000u);
    EXPECT_EQ(b[0], 0xFF) << name;  // raw MPEG frames, no ID3 tag
    auto d = nusk_audio_engine::file_track::decode_file(at(name), 48000);
    ASSERT_TRUE(d.ok()) << d.error().message;
    ASSERT_GE(d->left.size(), kLead + kFrames) << name;
    EXPECT_LE(d->left.size(), kLead + kFrames + 1152) << name;
    // RMS of a sine of amplitude 0.5 is 0.354: silence before the take, the tone to its end.
    EXPECT_LT(rms(d->left, 0, kLead - 20), 0.01) << name;
    EXPECT_NEAR(rms(d->left, kLead, kLead + kFrames), 0.3536, 0.01) << name;
    EXPECT_NEAR(rms(d->left, kLead + kFrames - 1100, kLead + kFrames), 0.3536, 0.02) << name;
  }
  EXPECT_TRUE(engine.owns(r->rings));
}

TEST_F(RecordingWriter, OnlyTheExactTextMp3MakesMp3Files) {
  for (const char* format : {"MP3", "Mp3", "", "flac"}) {
    FakeEngine engine(2);
    engine.play(4, 1024);
    engine.stop();
    const fs::path p = at(std::string("mix-") + format + ".mp3");
    WriterResult r = run_recording_writer(engine.job({p}, 0, format));
    EXPECT_EQ(r.files.size(), 1u);
    EXPECT_EQ(wav_samples(p, 2, 48000).size(), 8u) << format;
  }
}

// Names that are taken, on disk or earlier in the same take, go on to "_2", "_3", ...; nothing
// that exists is opened or changed.
TEST_F(RecordingWriter, TakenNamesGetTheNextFreeNumber) {
  write(at("ch.wav"), "keep");
  write(at("song_2.wav"), "keep too");
  FakeEngine engine(4);
  engine.play(3, 1024);
  engine.stop();
  WriterResult r = run_recording_writer(engine.job({at("ch.wav"), at("ch.wav"), at("song.wav")}, 2));
  EXPECT_EQ(r.files, shown({"ch_2.wav", "ch_3.wav", "song.wav"}));
  EXPECT_EQ(read(at("ch.wav")), "keep");
  EXPECT_EQ(read(at("song_2.wav")), "keep too");
  EXPECT_EQ(wav_samples(at("ch_3.wav"), 1, 48000), (std::vector<float>{mark(1, 0), mark(1, 1), mark(1, 2)}));
}

// With a limit of 80 data bytes a stereo file holds 10 frames and a mono file 20: a take of 25
// frames continues in numbered files, each one complete and valid, skipping a name that is taken.
TEST_F(RecordingWriter, WavFileAtTheSizeLimitContinuesInTheNextNumberedFile) {
  write(at("song_2.wav"), "keep");
  FakeEngine engine(3);
  engine.play(25, 7);
  engine.stop();
  WriterOptions opts;
  opts.max_wav_data_bytes = 80;
  WriterResult r = run_recording_writer(engine.job({at("ch.wav"), at("song.wav")}, 1), opts);
  EXPECT_EQ(r.files, shown({"ch.wav", "ch_2.wav", "song.wav", "song_3.wav", "song_4.wav"}));

  std::vector<float> mono, mix;
  for (auto [name, frames] : {std::pair{"ch.wav", 20}, {"ch_2.wav", 5}}) {
    auto s = wav_samples(at(name), 1, 48000);
    EXPECT_EQ(s.size(), size_t(frames)) << name;
    mono.insert(mono.end(), s.begin(), s.end());
  }
  for (auto [name, frames] : {std::pair{"song.wav", 10}, {"song_3.wav", 10}, {"song_4.wav", 5}}) {
    auto s = wav_samples(at(name), 2, 48000);
    EXPECT_EQ(s.size(), size_t(2 * frames)) << name;
    mix.insert(mix.end(), s.begin(), s.end());
  }
  ASSERT_EQ(mono.size(), 25u);
  ASSERT_EQ(mix.size(), 50u);
  for (uint64_t j = 0; j < 25; ++j) {
    EXPECT_EQ(mono[j], mark(0, j));
    EXPECT_EQ(mix[2 * j], mark(1, j));
    EXPECT_EQ(mix[2 * j + 1], mark(2, j));
  }
  EXPECT_EQ(log_.entries().back(),
            " INFO nusk_ws_server::handlers: Writer thread finished: 25 frames written to 5 files");
}

// No file of the take can be created: the thread still drains the engine's blocks, ends when the
// recording ends and hands the ring pair back.
TEST_F(RecordingWriter, FilesThatCannotBeCreatedLeaveTheRingWithTheCaller) {
  FakeEngine engine(3);
  const fs::path missing = home_ / "no such folder";
  auto handle = start_recording_writer(engine.job({missing / "a.wav", missing / "song.wav"}, 1));
  std::promise<void> called;
  handle.on_finished([&] { called.set_value(); });
  EXPECT_FALSE(handle.try_take()) << "the recording is still on";
  engine.play(200 * 64, 64);
  engine.stop();
  std::optional<WriterResult> r = handle.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(r);
  // The callback runs on the writer thread once the result is out, perhaps just after the wait.
  EXPECT_EQ(called.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(r->files.empty());
  EXPECT_TRUE(engine.owns(r->rings));
  const std::string gone = "No such file or directory (os error 2)";
  EXPECT_EQ(r->failed, (std::vector<FailedFile>{{nusk_core::paths::log_path(missing / "a.wav"), gone, 0, false},
                                                {nusk_core::paths::log_path(missing / "song.wav"), gone, 0, false}}));
  const std::vector<std::string> expected = {
      "ERROR nusk_ws_server::handlers: Failed to create audio file " + (missing / "a.wav").string() +
          ": No such file or directory (os error 2)",
      "ERROR nusk_ws_server::handlers: Failed to create audio file " + (missing / "song.wav").string() +
          ": No such file or directory (os error 2)"};
  EXPECT_EQ(errors(), expected);
  EXPECT_EQ(log_.entries().back(),
            " INFO nusk_ws_server::handlers: Writer thread finished: 12800 frames written to 0 files");
}

// One file of a multitrack take and one encoder that cannot be set up: the others are complete.
TEST_F(RecordingWriter, OneFileThatCannotBeCreatedDoesNotStopTheOthers) {
  FakeEngine engine(3);
  engine.play(10, 1024);
  engine.stop();
  WriterResult r = run_recording_writer(engine.job({home_ / "gone" / "a.wav", at("song.wav")}, 1));
  EXPECT_EQ(r.files, shown({"song.wav"}));
  EXPECT_EQ(wav_samples(at("song.wav"), 2, 48000).size(), 20u);
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_EQ(log_.entries().back(),
            " INFO nusk_ws_server::handlers: Writer thread finished: 10 frames written to 1 files");
}

using nusk_test::FillingTarget;

TEST_F(RecordingWriter, FailedWriteStopsOnlyThatFileWhichEndsValid) {
  constexpr uint64_t kFrames = 40 * 1024;
  // 10000 bytes: the header and 2483 whole frames, then one sample cut in the middle.
  constexpr size_t kBudget = 10001;
  std::atomic<int> appends{0};
  WriterOptions opts;
  opts.open = [&](const fs::path& p) {
    OpenOutcome o = open_exclusive_file(p);
    if (o.target && p.filename() == "b.wav")
      o.target = std::make_unique<FillingTarget>(std::move(o.target), kBudget, &appends);
    return o;
  };
  FakeEngine engine(4);
  auto handle = start_recording_writer(engine.job({at("a.wav"), at("b.wav"), at("song.wav")}, 2), opts);
  engine.play(kFrames, 256);
  engine.stop();
  std::optional<WriterResult> r = handle.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files, shown({"a.wav", "b.wav", "song.wav"}));
  EXPECT_TRUE(engine.owns(r->rings));

  const std::vector<std::string> expected = {"ERROR nusk_ws_server::handlers: Failed to write audio file " +
                                             at("b.wav").string() + ": No space left on device (os error 28)"};
  EXPECT_EQ(errors(), expected);
  EXPECT_EQ(appends.load(), 3) << "the header, one buffer, the write that failed: nothing after it";
  EXPECT_EQ(r->failed, (std::vector<FailedFile>{{nusk_core::paths::log_path(at("b.wav")),
                                                 "No space left on device (os error 28)", 2483, true}}));

  const std::vector<float> b = wav_samples(at("b.wav"), 1, 48000);
  ASSERT_EQ(b.size(), (kBudget - kWavHeaderBytes) / 4);
  for (uint64_t j = 0; j < b.size(); ++j) ASSERT_EQ(b[j], mark(1, j)) << j;
  const std::vector<float> a = wav_samples(at("a.wav"), 1, 48000);
  const std::vector<float> mix = wav_samples(at("song.wav"), 2, 48000);
  ASSERT_EQ(a.size(), kFrames);
  ASSERT_EQ(mix.size(), 2 * kFrames);
  for (uint64_t j = 0; j < kFrames; ++j) {
    ASSERT_EQ(a[j], mark(0, j));
    ASSERT_EQ(mix[2 * j + 1], mark(3, j));
  }
}

// The same in an MP3 take: the full file stops at its failure and still decodes; the other file
// holds the whole take.
TEST_F(RecordingWriter, FailedWriteInAnMp3TakeStopsOnlyThatFile) {
  constexpr uint64_t kFrames = 3 * 48000;
  std::atomic<int> appends{0};
  WriterOptions opts;
  opts.open = [&](const fs::path& p) {
    OpenOutcome o = open_exclusive_file(p);
    if (o.target && p.filename() == "a.mp3")
      o.target = std::make_unique<FillingTarget>(std::move(o.target), 6000, &appends);
    return o;
  };
  FakeEngine engine(3);
  auto handle = start_recording_writer(engine.job({at("a.mp3"), at("song.mp3")}, 1, "mp3"), opts);
  engine.play(kFrames, 256, [](uint64_t, uint64_t j) { return 0.5f * static_cast<float>(std::sin(j * 0.05)); });
  engine.stop();
  std::optional<WriterResult> r = handle.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files, shown({"a.mp3", "song.mp3"}));
  EXPECT_TRUE(engine.owns(r->rings));
  const std::vector<std::string> expected = {"ERROR nusk_ws_server::handlers: Failed to write audio file " +
                                             at("a.mp3").string() + ": No space left on device (os error 28)"};
  EXPECT_EQ(errors(), expected);
  EXPECT_EQ(fs::file_size(at("a.mp3")), 6000u);
  auto a = nusk_audio_engine::file_track::decode_file(at("a.mp3"), 48000);
  auto mix = nusk_audio_engine::file_track::decode_file(at("song.mp3"), 48000);
  ASSERT_TRUE(a.ok() && mix.ok());
  EXPECT_GT(a->left.size(), 0u);
  EXPECT_LT(a->left.size(), kFrames);
  EXPECT_GE(mix->left.size(), kFrames);
}

// A write that fails as a full file is closed for the next part stops the file there: no later
// part of it begins after the gap.
TEST_F(RecordingWriter, FailedWriteAtARollOverEndsThatFile) {
  std::atomic<int> appends{0};
  WriterOptions opts;
  opts.max_wav_data_bytes = 80;
  opts.open = [&](const fs::path& p) {
    OpenOutcome o = open_exclusive_file(p);
    // The header and 4 frames and a half reach the file.
    if (o.target) o.target = std::make_unique<FillingTarget>(std::move(o.target), 68 + 36, &appends);
    return o;
  };
  FakeEngine engine(2);
  engine.play(25, 1024);
  engine.stop();
  WriterResult r = run_recording_writer(engine.job({at("song.wav")}, 0), opts);
  EXPECT_EQ(r.files, shown({"song.wav"}));
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_FALSE(fs::exists(at("song_2.wav")));
  const std::vector<float> s = wav_samples(at("song.wav"), 2, 48000);
  ASSERT_EQ(s.size(), 8u);
  for (uint64_t j = 0; j < 4; ++j) EXPECT_EQ(s[2 * j + 1], mark(1, j));
}

// While the take runs, the files on the disk are kept readable: a process that dies now leaves
// WAV files whose header describes the frames they hold, synced to the disk.
TEST_F(RecordingWriter, ARunningTakeKeepsItsFilesReadableOnTheDisk) {
  std::atomic<int> syncs{0};
  WriterOptions opts;
  opts.checkpoint_interval = std::chrono::milliseconds(0);  // after every block
  opts.open = nusk_test::wrapping_opener(
      [&](auto inner) { return std::make_unique<nusk_test::CountingTarget>(std::move(inner), syncs); },
      [](const fs::path&) { return true; });
  FakeEngine engine(3);
  auto handle = start_recording_writer(engine.job({at("a.wav"), at("song.wav")}, 1), opts);
  engine.play(3000, 1000);
  // The file as a reader finds it, with the take still running.
  auto described = [&](const char* name) {
    const Bytes b = file_bytes(at(name));
    return b.size() >= kWavHeaderBytes ? u32_at(b, 64) : 0u;
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       (described("a.wav") < 3000 * 4 || described("song.wav") < 3000 * 8) && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();
  EXPECT_FALSE(handle.finished());
  const std::vector<float> a = wav_samples(at("a.wav"), 1, 48000);
  ASSERT_EQ(a.size(), 3000u);
  for (uint64_t j = 0; j < 3000; ++j) ASSERT_EQ(a[j], mark(0, j));
  EXPECT_EQ(wav_samples(at("song.wav"), 2, 48000).size(), 6000u);
  EXPECT_GE(syncs.load(), 2);
  engine.stop();
  ASSERT_TRUE(handle.wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(wav_samples(at("a.wav"), 1, 48000).size(), 3000u);
}

// A disk that is full when the take starts: no file is left behind that nothing can read, and
// each one is reported.
TEST_F(RecordingWriter, AFullDiskAtTheStartLeavesNoUnreadableFiles) {
  for (std::string format : {"wav", "mp3"}) {
    SCOPED_TRACE(format);
    log_.clear();
    std::atomic<int> appends{0};
    WriterOptions opts;
    opts.open = [&](const fs::path& p) {
      OpenOutcome o = open_exclusive_file(p);
      if (o.target) o.target = std::make_unique<FillingTarget>(std::move(o.target), 0, &appends);
      return o;
    };
    FakeEngine engine(3);
    const std::string ext = "." + format;
    engine.play(30000, 1024);
    engine.stop();
    WriterResult r = run_recording_writer(engine.job({at("a" + ext), at("song" + ext)}, 1, format), opts);
    EXPECT_TRUE(r.files.empty());
    EXPECT_FALSE(fs::exists(at("a" + ext)));
    EXPECT_FALSE(fs::exists(at("song" + ext)));
    const std::string full = "No space left on device (os error 28)";
    EXPECT_EQ(r.failed, (std::vector<FailedFile>{{nusk_core::paths::log_path(at("a" + ext)), full, 0, false},
                                                 {nusk_core::paths::log_path(at("song" + ext)), full, 0, false}}));
    EXPECT_EQ(errors().size(), 2u);
    EXPECT_TRUE(engine.owns(r.rings));
  }
}

// A disk that stalls: whatever the engine plays meanwhile waits in the ring, up to its two
// seconds; beyond them the frames that found no block are counted, never silently lost.
TEST_F(RecordingWriter, AStalledDiskLosesNothingWithinTheRingAndCountsWhatItLosesBeyond) {
  using engine_test::CM;
  struct Case {
    double stall_secs;
    bool drops;
  };
  for (const Case c : {Case{0.5, false}, Case{2.5, true}}) {
    SCOPED_TRACE(c.stall_secs);
    constexpr uint64_t kTotal = 3 * 48000;
    engine_test::Rig rig(0, 1);
    rig.add_track(engine_test::ramp(kTotal), {}, 0, 0, kTotal);
    rig.add_recording(3);
    rig.finish();
    rig.ctx.recording->multitrack = true;
    rig.ctx.recording->set_selected_inputs({0});  // the track's ramp: each value is its frame
    rig.ctx.recording->active = true;
    nusk_test::StallGate gate;
    WriterOptions opts;
    opts.open = nusk_test::wrapping_opener(
        [&](auto inner) { return std::make_unique<nusk_test::StallingTarget>(std::move(inner), gate); },
        [](const fs::path& p) { return p.filename().string().starts_with("ramp"); });
    WriterJob job;
    const std::string name = "ramp" + std::to_string(c.drops);
    job.paths = {at(name + ".wav"), at("mix" + std::to_string(c.drops) + ".wav")};
    job.format = "wav";
    job.rings = std::move(*rig.writer);
    job.state = rig.ctx.recording;
    job.mono_count = 1;
    job.sample_rate = 48000;
    auto handle = start_recording_writer(std::move(job), opts);
    rig.send(CM::Record{{}, next_start_id()});
    const uint64_t stall = static_cast<uint64_t>(c.stall_secs * 48000);
    uint64_t played = 0;
    for (; played < stall; played += 128) rig.cycle(128);
    ASSERT_TRUE(gate.wait_reached(std::chrono::seconds(30)));
    gate.release();
    // The rest of the song, waiting for the writer to give blocks back as a device would not.
    for (; played < kTotal; played += 128) {
      while (rig.ctx.recording_ring->free_consumer.available() == 0 && !handle.finished())
        std::this_thread::yield();
      rig.cycle(128);
    }
    ASSERT_FALSE(rig.ctx.recording->active) << "the song's end ends the take";
    auto r = handle.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(r);
    const uint64_t dropped = rig.ctx.recording->dropped_frames;
    EXPECT_EQ(r->dropped_frames, dropped);
    EXPECT_EQ(dropped > 0, c.drops) << dropped;
    const std::vector<float> s = wav_samples(at(name + ".wav"), 1, 48000);
    ASSERT_EQ(s.size() + dropped, kTotal);
    // The frames kept come in their order; the only gap is the one counted.
    uint64_t gaps = 0;
    for (size_t j = 1; j < s.size(); ++j) {
      ASSERT_GT(s[j], s[j - 1]);
      gaps += static_cast<uint64_t>(s[j] - s[j - 1]) - 1;
    }
    EXPECT_EQ(gaps + static_cast<uint64_t>(s.front()) + (kTotal - 1 - static_cast<uint64_t>(s.back())), dropped);
  }
}

}  // namespace
