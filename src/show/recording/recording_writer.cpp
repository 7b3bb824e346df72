#include "show/recording/recording_writer.hpp"

#include <fcntl.h>
#include <lame.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <tbb/parallel_for.h>

#include "core/log.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/recording_paths.hpp"

namespace nusk_ws_server {

namespace fs = std::filesystem;
namespace rec = nusk_audio_engine::recording;
using nusk_core::Error;
using nusk_core::LogLevel;
using nusk_core::Status;
using nusk_core::paths::io_error;
using nusk_core::paths::log_path;
using nusk_core::songs::numbered_recording_path;

namespace {

constexpr std::string_view kTarget = "nusk_ws_server::handlers";
constexpr size_t kWriteBufferBytes = 8192;
constexpr size_t kMp3FlushBytes = 7200;
constexpr unsigned kMaxNameNumber = 10000;  // "_2" ... before a clash counts as an error

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A plain file created by open_exclusive_file.
class PosixTarget final : public RecordingTarget {
 public:
  explicit PosixTarget(int fd) : fd_(fd) {}
  ~PosixTarget() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Appended append(std::span<const std::byte> bytes) override {
    Appended a;
    while (a.written < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + a.written, bytes.size() - a.written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        a.error = io_error(n < 0 ? errno : EIO);
        break;
      }
      a.written += static_cast<size_t>(n);
    }
    return a;
  }

  Status write_at(uint64_t offset, std::span<const std::byte> bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return io_error(n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
    }
    return {};
  }

  Status truncate(uint64_t size) override {
    while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return io_error(errno);
    }
    return {};
  }

  Status sync() override {
    while (::fdatasync(fd_) != 0) {
      if (errno != EINTR) return io_error(errno);
    }
    return {};
  }

  Status close() override {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return io_error(errno);
    return {};
  }

 private:
  int fd_;
};

// One output file: a WAV file or an MP3 encoder over the file, with an 8192-byte write buffer.
// A WAV file's header is written at once, so a file that cannot take it is known at the start.
// The first failed write stops the file; what reached it stays and is finalised.
class AudioFileWriter {
 public:
  enum class Kind { Wav, Mp3 };

  AudioFileWriter(Kind kind, uint16_t channels, uint32_t rate, fs::path path,
                  std::unique_ptr<RecordingTarget> target, lame_t lame)
      : kind_(kind), channels_(channels), rate_(rate), path_(std::move(path)),
        target_(std::move(target)), lame_(lame) {
    buf_.reserve(kWriteBufferBytes);
    if (kind_ == Kind::Wav) {
      const auto h = wav_header(channels_, rate_, 0);
      direct(std::as_bytes(std::span(h)));
    }
  }
  ~AudioFileWriter() {
    if (lame_ != nullptr) lame_close(lame_);
  }
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;

  Kind kind() const { return kind_; }
  uint16_t channels() const { return channels_; }
  const fs::path& path() const { return path_; }
  uint64_t data_bytes() const { return data_bytes_; }
  bool failed() const { return failed_; }
  // The error that stopped the file, handed out once; its text stays for the take's report.
  std::optional<Error> take_write_error() { return std::exchange(write_error_, std::nullopt); }
  const std::string& error_text() const { return error_text_; }
  // Whether the file on the disk has what a reader needs: a WAV file its header, an MP3 file at
  // least one byte.
  bool readable() const { return committed_ >= (kind_ == Kind::Wav ? kWavHeaderBytes : 1); }
  // Frames a reader finds in the file: for WAV what its size fields describe, for MP3 what was
  // taken before a failure.
  uint64_t frames_kept() const { return kind_ == Kind::Wav ? described_frames_ : mp3_frames_; }
  // Frames the file keeps once it is finalised: the whole frames on the disk.
  uint64_t frames_on_disk() const { return kind_ == Kind::Wav ? whole_frame_bytes() / (4ull * channels_) : mp3_frames_; }

  // `samples` interleaved for a stereo file.
  void write_samples(std::span<const float> samples) {
    if (failed_ || samples.empty()) return;
    if (kind_ == Kind::Wav) {
      if constexpr (std::endian::native == std::endian::little) {
        append_bytes(std::as_bytes(samples));
      } else {
        for (float s : samples) {
          uint8_t b[4];
          put_u32(b, std::bit_cast<uint32_t>(s));
          append_bytes(std::as_bytes(std::span(b)));
        }
      }
      if (!failed_) data_bytes_ += 4 * samples.size();
      return;
    }
    const size_t frames = channels_ == 1 ? samples.size() : samples.size() / channels_;
    mp3_out_.resize(frames + (frames + 3) / 4 + kMp3FlushBytes);
    const int size = static_cast<int>(mp3_out_.size());
    const int rc =
        channels_ == 1
            ? lame_encode_buffer_ieee_float(lame_, samples.data(), nullptr, static_cast<int>(frames),
                                            mp3_out_.data(), size)
            : lame_encode_buffer_interleaved_ieee_float(lame_, samples.data(), static_cast<int>(frames),
                                                        mp3_out_.data(), size);
    if (rc < 0) {
      fail(Error("MP3 encoding failed (LAME code " + std::to_string(rc) + ")"));
      return;
    }
    append_bytes(std::as_bytes(std::span(mp3_out_.data(), static_cast<size_t>(rc))));
    if (!failed_) mp3_frames_ += frames;
  }

  // During the take: what is buffered goes to the file, a WAV header is rewritten for the whole
  // frames the file holds, and the file is synced. A failure stops the file like a failed write.
  void checkpoint() {
    if (failed_) return;
    flush();
    if (failed_) return;
    if (kind_ == Kind::Wav) {
      if (Status st = write_header(); !st.ok()) return fail(st.error());
    }
    if (Status st = target_->sync(); !st.ok()) fail(st.error());
  }

  // Writes what is buffered, completes the file and closes it. A WAV file always ends with a
  // header that describes exactly the whole frames it holds.
  Status finalise() {
    Status st;
    if (kind_ == Kind::Mp3) {
      if (!failed_) {
        // The full flush encodes the samples still inside the encoder, padded to a whole frame.
        // The no-gap flush would only complete the frame in progress and leave the samples still
        // inside the encoder (about 2200) out of the file: the end of every take would be lost.
        mp3_out_.resize(kMp3FlushBytes);
        const int rc = lame_encode_flush(lame_, mp3_out_.data(), static_cast<int>(mp3_out_.size()));
        if (rc > 0) append_bytes(std::as_bytes(std::span(mp3_out_.data(), static_cast<size_t>(rc))));
        flush();
      }
    } else if (readable()) {
      if (!failed_) flush();
      // A part of a frame left by a failed write is cut off; should that fail, the header still
      // describes the whole frames, so readers stop before the part.
      const uint64_t data = whole_frame_bytes();
      if (committed_ > kWavHeaderBytes + data) st = target_->truncate(kWavHeaderBytes + data);
      Status header = write_header();
      if (st.ok()) st = std::move(header);
    }
    Status closed = target_->close();
    if (st.ok()) st = std::move(closed);
    if (lame_ != nullptr) lame_close(std::exchange(lame_, nullptr));
    return st;
  }

 private:
  uint64_t whole_frame_bytes() const {
    const uint64_t block_align = 4ull * channels_;
    const uint64_t data = committed_ > kWavHeaderBytes ? committed_ - kWavHeaderBytes : 0;
    return data - data % block_align;
  }

  Status write_header() {
    const uint64_t data = whole_frame_bytes();
    const auto h = wav_header(channels_, rate_, static_cast<uint32_t>(data));
    Status st = target_->write_at(0, std::as_bytes(std::span(h)));
    if (st.ok()) described_frames_ = data / (4ull * channels_);
    return st;
  }

  void fail(Error e) {
    if (failed_) return;
    failed_ = true;
    error_text_ = e.to_string();
    write_error_ = std::move(e);
    buf_.clear();
  }

  void flush() {
    if (failed_ || buf_.empty()) return;
    direct(buf_);
    buf_.clear();
  }

  void direct(std::span<const std::byte> bytes) {
    auto a = target_->append(bytes);
    committed_ += a.written;
    if (a.error)
      fail(std::move(*a.error));
    else if (a.written < bytes.size())
      fail(io_error(EIO));
  }

  void append_bytes(std::span<const std::byte> bytes) {
    if (failed_) return;
    if (buf_.size() + bytes.size() > kWriteBufferBytes) {
      flush();
      if (failed_) return;
    }
    if (bytes.size() >= kWriteBufferBytes) {
      direct(bytes);
      return;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }

  Kind kind_;
  uint16_t channels_;
  uint32_t rate_;
  fs::path path_;
  std::unique_ptr<RecordingTarget> target_;
  lame_t lame_;
  std::vector<std::byte> buf_;
  std::vector<unsigned char> mp3_out_;
  uint64_t committed_ = 0;         // bytes that reached the file
  uint64_t data_bytes_ = 0;        // sample bytes taken (WAV)
  uint64_t described_frames_ = 0;  // frames the header on the disk describes (WAV)
  uint64_t mp3_frames_ = 0;        // frames encoded into bytes that were taken (MP3)
  bool failed_ = false;
  std::optional<Error> write_error_;
  std::string error_text_;
};

// A LAME encoder set up for one file, with the calls in this order.
nusk_core::Result<lame_t> make_encoder(uint16_t channels, uint32_t rate) {
  lame_t l = lame_init();
  if (l == nullptr) return Error("LAME encoder init failed");
  int rc = lame_set_num_channels(l, channels);
  if (rc >= 0) rc = lame_set_in_samplerate(l, static_cast<int>(std::min<uint32_t>(rate, INT32_MAX)));
  if (rc >= 0) rc = lame_set_quality(l, 0);
  if (rc >= 0) rc = lame_set_VBR(l, vbr_mtrh);
  if (rc >= 0) rc = lame_set_VBR_q(l, 0);
  if (rc >= 0) rc = lame_init_params(l);
  if (rc < 0) {
    lame_close(l);
    return Error(lame_error_name(rc));
  }
  return l;
}

// A block as read: channel c of frame j, silence for a channel the block does not carry, and no
// frame beyond the samples it holds.
struct BlockView {
  explicit BlockView(const rec::RecordingBlock& b) : b(b), ch(b.channels), frames(b.frames) {
    if (ch == 0 || frames > b.samples.size() / ch) frames = ch == 0 ? 0 : b.samples.size() / ch;
  }
  float operator()(uint64_t c, uint64_t j) const { return c < ch ? b.samples[j * ch + c] : 0.0f; }
  const rec::RecordingBlock& b;
  uint64_t ch;
  uint64_t frames;
};

// One path of the job: its current file and, after roll-overs, the parts already finished.
struct FileSlot {
  fs::path base;
  uint16_t channels = 1;
  unsigned next_number = 2;  // the number of the next part's file name
  std::unique_ptr<AudioFileWriter> current;
  std::vector<std::string> finished;
  std::vector<FailedFile> failed;
  bool error_logged = false;
  bool announced = false;      // the current part's failure was told already
  std::vector<float> scratch;  // one channel gathered from a block
};

class Writer {
 public:
  Writer(const WriterJob& job, const WriterOptions& options)
      : options_(options), mp3_(job.format == "mp3"), rate_(job.sample_rate), mono_count_(job.mono_count),
        file_failed_(job.file_failed) {
    slots_.resize(job.paths.size());
    for (size_t i = 0; i < job.paths.size(); ++i) {
      slots_[i].base = job.paths[i];
      slots_[i].channels = i < mono_count_ ? 1 : 2;
      open_part(slots_[i], 1);
    }
    mix_scratch_.reserve(kBlockScratchFrames * 2);
  }

  // Writes one block. Each mono file takes its channel on one worker of the data-parallel pool;
  // once all of them are done, the mix file takes the block's pair.
  void write_block(const rec::RecordingBlock& b) {
    const BlockView v(b);
    if (mono_count_ > 0) {
      const size_t mono = std::min(mono_count_, slots_.size());
      tbb::parallel_for(size_t{0}, mono, [&](size_t i) {
        FileSlot& s = slots_[i];
        if (!s.current) return;
        s.scratch.resize(v.frames);
        for (uint64_t j = 0; j < v.frames; ++j) s.scratch[j] = v(i, j);
        write(s, s.scratch);
      });
    }
    const size_t mix = mono_count_;  // the mix file's index; its pair follows the mono channels
    if (mix >= slots_.size() || !slots_[mix].current) return;
    mix_scratch_.resize(2 * v.frames);
    for (uint64_t j = 0; j < v.frames; ++j) {
      mix_scratch_[2 * j] = v(mix, j);
      mix_scratch_[2 * j + 1] = v(mix + 1, j);
    }
    write(slots_[mix], mix_scratch_);
  }

  // Brings every open file up to date on the disk (in parallel: each sync may wait for the disk).
  void checkpoint() {
    tbb::parallel_for(size_t{0}, slots_.size(), [&](size_t i) {
      FileSlot& s = slots_[i];
      if (!s.current) return;
      s.current->checkpoint();
      report_write_error(s);
    });
  }

  // Whether a file of the take was being written and none is left to write (every one stopped by
  // a failure, or never created). A take none of whose files could be created at all runs on
  // until it is stopped, as a take does.
  bool all_failed() const {
    if (!any_opened_) return false;
    for (const FileSlot& s : slots_)
      if (s.current && !s.current->failed()) return false;
    return true;
  }

  // Finalises every open file in path order and returns the finished list; `failed` gets the
  // files that were cut short or never written, in path order.
  std::vector<std::string> finish(std::vector<FailedFile>& failed) {
    std::vector<std::string> out;
    for (FileSlot& s : slots_) {
      close_part(s);
      for (auto& f : s.finished) out.push_back(std::move(f));
      for (auto& f : s.failed) failed.push_back(std::move(f));
    }
    return out;
  }

 private:
  static constexpr size_t kBlockScratchFrames = 1024;

  // Opens the part of a slot's file with the given number (1: the path itself), going on to the
  // next number while a name is taken.
  void open_part(FileSlot& s, unsigned number) {
    const char* what = s.channels == 1 ? "mono" : "stereo FOH";
    auto not_created = [&](const fs::path& p, const std::string& error) {
      nusk_core::logf(LogLevel::Error, kTarget, "Failed to create audio file {}: {}", log_path(p), error);
      s.announced = false;
      give_up(s, FailedFile{log_path(p), error, 0, false});
    };
    lame_t lame = nullptr;
    if (mp3_) {
      auto enc = make_encoder(s.channels, rate_);
      if (!enc.ok()) {
        not_created(number == 1 ? s.base : numbered_recording_path(s.base, number), enc.error().to_string());
        return;
      }
      lame = *enc;
    }
    for (unsigned n = number;; ++n) {
      const fs::path p = n == 1 ? s.base : numbered_recording_path(s.base, n);
      std::optional<Error> err;
      if (n >= kMaxNameNumber) {
        err = Error("no free file name");
      } else {
        OpenOutcome o;
        try {
          o = options_.open(p);
        } catch (const std::exception& e) {
          o.error = Error(e.what());
        }
        if (o.exists) continue;
        if (o.target) {
          s.next_number = std::max(n + 1, 2u);
          auto w = std::make_unique<AudioFileWriter>(mp3_ ? AudioFileWriter::Kind::Mp3 : AudioFileWriter::Kind::Wav,
                                                     s.channels, rate_, p, std::move(o.target), lame);
          if (w->failed()) {  // the header did not reach the disk: no file is left behind
            auto e = w->take_write_error();
            (void)w->finalise();
            w.reset();
            remove_file(p);
            not_created(p, e ? e->to_string() : std::string("write failed"));
            return;
          }
          s.current = std::move(w);
          s.announced = false;
          any_opened_ = true;
          nusk_core::logf(LogLevel::Info, kTarget, "Recording {} to: {}", what, log_path(p));
          return;
        }
        err = o.error ? std::move(*o.error) : Error("could not open the file");
      }
      if (lame != nullptr) lame_close(lame);
      not_created(p, err->to_string());
      return;
    }
  }

  static void remove_file(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
  }

  void close_part(FileSlot& s) {
    if (!s.current) return;
    std::unique_ptr<AudioFileWriter> w = std::move(s.current);
    Status st = w->finalise();
    if (auto e = w->take_write_error()) log_write_error(s, *w, *e);
    const std::string shown = log_path(w->path());
    if (!w->readable()) {
      // Nothing a reader could use reached the disk (an MP3 file without a byte).
      remove_file(w->path());
      give_up(s, FailedFile{shown, w->failed() ? w->error_text() : std::string("nothing was written"), 0, false});
      return;
    }
    if (st.ok()) {
      s.finished.push_back(shown);
    } else {
      nusk_core::logf(LogLevel::Error, kTarget, "Failed to finalize audio file: {}", st.error().to_string());
    }
    if (w->failed() || !st.ok())
      give_up(s, FailedFile{shown, w->failed() ? w->error_text() : st.error().to_string(), w->frames_kept(), st.ok()});
  }

  void report_write_error(FileSlot& s) {
    if (auto e = s.current->take_write_error()) log_write_error(s, *s.current, *e);
  }

  void log_write_error(FileSlot& s, const AudioFileWriter& w, const Error& e) {
    if (s.error_logged) return;
    s.error_logged = true;
    nusk_core::logf(LogLevel::Error, kTarget, "Failed to write audio file {}: {}", log_path(w.path()),
                    e.to_string());
    // The file stops here, keeping what reached the disk: told at once, not at the take's end.
    if (!s.announced && file_failed_) {
      s.announced = true;
      file_failed_(FailedFile{log_path(w.path()), e.to_string(), w.frames_on_disk(), true});
    }
  }

  // A file of the take is given up: listed, and told unless it was already.
  void give_up(FileSlot& s, FailedFile f) {
    if (!s.announced && file_failed_) file_failed_(f);
    s.announced = true;
    s.failed.push_back(std::move(f));
  }

  // Writes interleaved samples to a slot, rolling a WAV file over into the next numbered file
  // when the next frame would pass the size limit.
  void write(FileSlot& s, std::span<const float> samples) {
    while (!samples.empty() && s.current && !s.current->failed()) {
      AudioFileWriter& w = *s.current;
      size_t take = samples.size();
      if (w.kind() == AudioFileWriter::Kind::Wav) {
        const uint64_t align = 4ull * w.channels();
        const uint64_t most = std::min(options_.max_wav_data_bytes, kMaxWavDataBytes);
        const uint64_t limit = std::max(align, most / align * align);
        const uint64_t room = limit > w.data_bytes() ? (limit - w.data_bytes()) / 4 : 0;
        if (room == 0) {
          const unsigned next = s.next_number;
          close_part(s);
          if (s.error_logged) return;  // the last write failed: the file stops there
          open_part(s, next);
          continue;
        }
        take = static_cast<size_t>(std::min<uint64_t>(room, take));
      }
      w.write_samples(samples.first(take));
      samples = samples.subspan(take);
      report_write_error(s);
    }
  }

  const WriterOptions& options_;
  bool mp3_;
  uint32_t rate_;
  size_t mono_count_;
  std::function<void(const FailedFile&)> file_failed_;
  bool any_opened_ = false;
  std::vector<FileSlot> slots_;
  std::vector<float> mix_scratch_;
};

}  // namespace

std::array<uint8_t, kWavHeaderBytes> wav_header(uint16_t channels, uint32_t sample_rate,
                                                uint32_t data_bytes) {
  std::array<uint8_t, kWavHeaderBytes> h{};
  uint8_t* p = h.data();
  std::memcpy(p, "RIFF", 4);
  put_u32(p + 4, data_bytes + 60);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, "fmt ", 4);
  put_u32(p + 16, 40);
  put_u16(p + 20, 0xFFFE);
  put_u16(p + 22, channels);
  put_u32(p + 24, sample_rate);
  put_u32(p + 28, sample_rate * channels * 4u);
  put_u16(p + 32, static_cast<uint16_t>(channels * 4));
  put_u16(p + 34, 32);
  put_u16(p + 36, 22);
  put_u16(p + 38, 32);
  put_u32(p + 40, channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1);
  static constexpr uint8_t kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::memcpy(p + 44, kFloatGuid, 16);
  std::memcpy(p + 60, "data", 4);
  put_u32(p + 64, data_bytes);
  return h;
}

std::string lame_error_name(int code) {
  switch (code) {
    case -1: return "Generic";
    case -10: return "NoMem";
    case -11: return "BadBRate";
    case -12: return "BadSampleFreq";
    case -13: return "InternalError";
    default: return "Other(" + std::to_string(code) + ")";
  }
}

OpenOutcome open_exclusive_file(const fs::path& path) {
  OpenOutcome o;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0)
    o.target = std::make_unique<PosixTarget>(fd);
  else if (errno == EEXIST)
    o.exists = true;
  else
    o.error = io_error(errno);
  return o;
}

WriterResult run_recording_writer(WriterJob job, const WriterOptions& options) {
  WriterResult result;
  result.sample_rate = job.sample_rate;
  uint64_t total = 0;
  std::unique_ptr<Writer> writer;
  rec::RecordingBlock b;
  bool holding = false;  // `b` is a block taken from the engine
  // Every block taken goes back to the ring of empty blocks as soon as it is written; the ring has
  // a slot for each, and one that found no room would be released here, off the audio thread.
  auto give_back = [&] {
    if (holding && job.rings.free_producer) (void)job.rings.free_producer.push(std::move(b));
    holding = false;
    b = rec::RecordingBlock();
  };
  try {
    writer = std::make_unique<Writer>(job, options);
    auto next_checkpoint = std::chrono::steady_clock::now() + options.checkpoint_interval;
    auto handle = [&] {
      holding = true;
      writer->write_block(b);
      total += BlockView(b).frames;
      give_back();
      if (std::chrono::steady_clock::now() >= next_checkpoint) {
        writer->checkpoint();
        next_checkpoint = std::chrono::steady_clock::now() + options.checkpoint_interval;
      }
    };
    // Acquire: a take's last block is in the ring before the engine clears the flag.
    auto active = [&] { return job.state && job.state->active.load(std::memory_order_acquire); };
    // No file left to write: the take ends (the engine stops handing blocks over, the loop's
    // auto-stop collects this writer) while the transport plays on.
    bool gave_up = false;
    auto give_up_when_nothing_left = [&] {
      if (gave_up || !writer->all_failed()) return;
      gave_up = true;
      nusk_core::log(LogLevel::Warn, kTarget, "Recording stopped: no file of the take is left to write");
      if (job.state) job.state->active.store(false, std::memory_order_release);
    };
    while (job.rings.filled_consumer) {
      if (job.rings.filled_consumer.pop(b)) {
        handle();
        give_up_when_nothing_left();
        continue;
      }
      if (active()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (!job.rings.filled_consumer.pop(b)) break;
      handle();
    }
  } catch (const std::exception& e) {
    nusk_core::logf(LogLevel::Error, kTarget, "Recording writer failed: {}", e.what());
  } catch (...) {
    nusk_core::log(LogLevel::Error, kTarget, "Recording writer failed: unknown error");
  }
  give_back();
  try {
    if (writer) result.files = writer->finish(result.failed);
  } catch (const std::exception& e) {
    nusk_core::logf(LogLevel::Error, kTarget, "Recording writer failed: {}", e.what());
  }
  writer.reset();
  nusk_core::logf(LogLevel::Info, kTarget, "Writer thread finished: {} frames written to {} files", total,
                  result.files.size());
  if (job.state) result.dropped_frames = job.state->dropped_frames.load(std::memory_order_relaxed);
  job.state.reset();
  result.rings = std::move(job.rings);
  return result;
}

// ---- the handle ----

struct RecordingWriterHandle::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<WriterResult> result;
  std::function<void()> on_done;
};

namespace {

void complete(RecordingWriterHandle::Shared& s, WriterResult r) {
  std::function<void()> fn;
  {
    std::lock_guard lock(s.mu);
    s.result = std::move(r);
    s.done = true;
    fn = std::move(s.on_done);
  }
  s.cv.notify_all();
  if (fn) fn();
}

}  // namespace

bool RecordingWriterHandle::finished() const {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mu);
  return shared_->done;
}

std::optional<WriterResult> RecordingWriterHandle::wait_for(std::chrono::milliseconds timeout) {
  if (!shared_) return std::nullopt;
  // A bound of a year stands for "no bound" without overflowing the clock's arithmetic.
  timeout = std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(0), std::chrono::hours(24 * 365));
  std::unique_lock lock(shared_->mu);
  if (!shared_->cv.wait_for(lock, timeout, [&] { return shared_->done; })) return std::nullopt;
  return std::exchange(shared_->result, std::nullopt);
}

void RecordingWriterHandle::on_finished(std::function<void()> fn) {
  if (!shared_ || !fn) return;
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->done) {
      shared_->on_done = std::move(fn);
      return;
    }
  }
  fn();
}

RecordingWriterHandle start_recording_writer(WriterJob job, WriterOptions options) {
  auto shared = std::make_shared<RecordingWriterHandle::Shared>();
  // The job waits here until the thread takes it, so a thread that cannot start leaves it behind.
  auto parked = std::make_shared<std::pair<WriterJob, WriterOptions>>(std::move(job), std::move(options));
  try {
    std::thread([shared, parked]() mutable {
      WriterJob j = std::move(parked->first);
      WriterOptions o = std::move(parked->second);
      parked.reset();
      complete(*shared, run_recording_writer(std::move(j), o));
    }).detach();
  } catch (const std::exception& e) {
    nusk_core::logf(LogLevel::Error, kTarget, "Failed to start the recording writer: {}", e.what());
    WriterResult r;
    r.rings = std::move(parked->first.rings);
    complete(*shared, std::move(r));
  }
  return RecordingWriterHandle(std::move(shared));
}

}  // namespace nusk_ws_server
