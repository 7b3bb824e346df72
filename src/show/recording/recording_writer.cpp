#include "show/recording/recording_writer.hpp"

#include <fcntl.h>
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
#include "show/recording/mp3_file.hpp"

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
  std::unique_ptr<AudioFile> current;
  std::vector<fs::path> finished;
  std::vector<FailedFile> failed;
  bool error_logged = false;
  bool announced = false;      // the current part's failure was told already
  std::vector<float> scratch;  // one channel gathered from a block
};

class Writer {
 public:
  Writer(const WriterJob& job, const WriterOptions& options)
      : options_(options), folder_(job.folder), mp3_(job.format == "mp3"), rate_(job.sample_rate),
        mono_count_(job.mono_count), file_failed_(job.file_failed) {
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

  // Finalises every open file in path order and returns the finished files where they are;
  // `failed` gets the files that were cut short or never written, in path order.
  std::vector<fs::path> finish(std::vector<FailedFile>& failed) {
    std::vector<fs::path> out;
    for (FileSlot& s : slots_) {
      close_part(s);
      for (auto& f : s.finished) out.push_back(std::move(f));
      for (auto& f : s.failed) failed.push_back(std::move(f));
    }
    if (folder_) {
      const fs::path now = folder_->path_now();
      for (auto& f : out) f = now / f.filename();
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
      const std::string name = log_path(shown(p));
      nusk_core::logf(LogLevel::Error, kTarget, "Failed to create audio file {}: {}", name, error);
      s.announced = false;
      give_up(s, FailedFile{name, error, 0, false});
    };
    std::optional<Mp3Encoder> encoder;
    if (mp3_) {
      auto enc = Mp3Encoder::make(s.channels, rate_);
      if (!enc.ok()) {
        not_created(number == 1 ? s.base : numbered_recording_path(s.base, number), enc.error().to_string());
        return;
      }
      encoder.emplace(std::move(*enc));
    }
    for (unsigned n = number;; ++n) {
      const fs::path p = n == 1 ? s.base : numbered_recording_path(s.base, n);
      std::optional<Error> err;
      // Every name keeps room for a number up to this one, and no more.
      if (n > nusk_core::songs::kMaxRecordingNameNumber) {
        err = Error("no free file name");
      } else {
        OpenOutcome o;
        try {
          if (options_.open)
            o = options_.open(p);
          else
            o = folder_ ? open_exclusive_file_in(folder_->fd(), p) : open_exclusive_file(p);
        } catch (const std::exception& e) {
          o.error = Error(e.what());
        }
        if (o.exists) continue;
        if (o.target) {
          s.next_number = std::max(n + 1, 2u);
          std::unique_ptr<AudioFile> w;
          if (encoder)
            w = std::make_unique<Mp3File>(s.channels, rate_, p, std::move(o.target), std::move(*encoder));
          else
            w = std::make_unique<WavFile>(s.channels, rate_, p, std::move(o.target));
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
          nusk_core::logf(LogLevel::Info, kTarget, "Recording {} to: {}", what, log_path(shown(p)));
          return;
        }
        err = o.error ? std::move(*o.error) : Error("could not open the file");
      }
      encoder.reset();
      not_created(p, err->to_string());
      return;
    }
  }

  // Where a file of the take is now: in the take's folder wherever it has moved.
  fs::path shown(const fs::path& p) const { return folder_ ? folder_->now(p) : p; }

  void remove_file(const fs::path& p) const {
    if (folder_) {
      ::unlinkat(folder_->fd(), p.filename().c_str(), 0);
      return;
    }
    std::error_code ec;
    fs::remove(p, ec);
  }

  void close_part(FileSlot& s) {
    if (!s.current) return;
    std::unique_ptr<AudioFile> w = std::move(s.current);
    Status st = w->finalise();
    if (auto e = w->take_write_error()) log_write_error(s, *w, *e);
    const std::string name = log_path(shown(w->path()));
    if (!w->readable()) {
      // Nothing a reader could use reached the disk (an MP3 file without a byte).
      remove_file(w->path());
      give_up(s, FailedFile{name, w->failed() ? w->error_text() : std::string("nothing was written"), 0, false});
      return;
    }
    if (st.ok()) {
      s.finished.push_back(w->path());
    } else {
      nusk_core::logf(LogLevel::Error, kTarget, "Failed to finalize audio file: {}", st.error().to_string());
    }
    if (w->failed() || !st.ok())
      give_up(s, FailedFile{name, w->failed() ? w->error_text() : st.error().to_string(), w->frames_kept(), st.ok()});
  }

  void report_write_error(FileSlot& s) {
    if (auto e = s.current->take_write_error()) log_write_error(s, *s.current, *e);
  }

  void log_write_error(FileSlot& s, const AudioFile& w, const Error& e) {
    if (s.error_logged) return;
    s.error_logged = true;
    const std::string name = log_path(shown(w.path()));
    nusk_core::logf(LogLevel::Error, kTarget, "Failed to write audio file {}: {}", name, e.to_string());
    // The file stops here, keeping what reached the disk: told at once, not at the take's end.
    if (!s.announced && file_failed_) {
      s.announced = true;
      file_failed_(FailedFile{name, e.to_string(), w.frames_on_disk(), true});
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
      AudioFile& w = *s.current;
      const uint64_t room = w.samples_room(options_.max_wav_data_bytes);
      if (room == 0) {
        const unsigned next = s.next_number;
        close_part(s);
        if (s.error_logged) return;  // the last write failed: the file stops there
        open_part(s, next);
        continue;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(room, samples.size()));
      w.write_samples(samples.first(take));
      samples = samples.subspan(take);
      report_write_error(s);
    }
  }

  const WriterOptions& options_;
  std::shared_ptr<const nusk_core::songs::RecordingsFolder> folder_;
  bool mp3_;
  uint32_t rate_;
  size_t mono_count_;
  std::function<void(const FailedFile&)> file_failed_;
  bool any_opened_ = false;
  std::vector<FileSlot> slots_;
  std::vector<float> mix_scratch_;
};

}  // namespace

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
    if (writer) result.paths = writer->finish(result.failed);
    for (const auto& p : result.paths) result.files.push_back(log_path(p));
  } catch (const std::exception& e) {
    nusk_core::logf(LogLevel::Error, kTarget, "Recording writer failed: {}", e.what());
  }
  writer.reset();
  result.frames = total;
  nusk_core::logf(LogLevel::Info, kTarget, "Writer thread finished: {} frames written to {} files", total,
                  result.files.size());
  if (job.state) result.dropped_frames = job.state->dropped_frames.load(std::memory_order_relaxed);
  job.state.reset();
  result.rings = std::move(job.rings);
  result.folder = std::move(job.folder);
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
    r.folder = std::move(parked->first.folder);
    complete(*shared, std::move(r));
  }
  return RecordingWriterHandle(std::move(shared));
}

}  // namespace nusk_ws_server
