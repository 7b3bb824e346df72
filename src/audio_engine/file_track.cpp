#include "audio_engine/file_track.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include "core/log.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace nusk_audio_engine::file_track {
namespace {

using nusk_core::Error;
using nusk_core::LogLevel;

constexpr std::string_view kTarget = "nusk_audio_engine::file_track";

// The only demuxers allowed to read a file: WAV, Ogg, MP4 (FFmpeg's "mov"), Matroska, and the bare
// MP3 and FLAC streams that those two codecs come in as files of their own.
constexpr const char* kDemuxers = "wav,ogg,mov,matroska,mp3,flac";

// The only decoders allowed to run: integer and float PCM in both byte orders, A-law and mu-law,
// IMA and Microsoft ADPCM as WAV carries them, MP3, FLAC and Vorbis.
constexpr const char* kDecoders =
    "pcm_u8,pcm_s8,pcm_s16le,pcm_s16be,pcm_u16le,pcm_u16be,pcm_s24le,pcm_s24be,pcm_u24le,"
    "pcm_u24be,pcm_s32le,pcm_s32be,pcm_u32le,pcm_u32be,pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be,"
    "pcm_alaw,pcm_mulaw,adpcm_ima_wav,adpcm_ms,mp3float,mp3,flac,vorbis";

// A declared rate below this is refused: resampling multiplies the sample count by the target
// rate over the source rate, so a header claiming 1 Hz would turn a small file into gigabytes.
constexpr std::uint32_t kMinSourceRate = 1000;

constexpr int kIoBufferSize = 64 * 1024;

std::string av_error_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// FFmpeg's own diagnostics would go straight to standard error and add lines the decoder does not
// own; everything worth reporting is reported by decode_file itself.
void silence_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback([](void*, int, const char*, va_list) {});
  });
}

bool decoder_allowed(const char* name) {
  return name != nullptr && av_match_list(name, kDecoders, ',') > 0;
}

// ---- the file as FFmpeg's byte source ----

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int read_fd(void* opaque, std::uint8_t* buf, int size) {
  const int fd = *static_cast<int*>(opaque);
  for (;;) {
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return AVERROR_EOF;
    if (errno != EINTR) return AVERROR(errno);
  }
}

std::int64_t seek_fd(void* opaque, std::int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
  return r < 0 ? AVERROR(errno) : static_cast<std::int64_t>(r);
}

// Demuxers never open further files or URLs named inside a file (MP4 data references and the
// like): the file's own bytes are all they get.
int refuse_io_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

struct IoDeleter {
  void operator()(AVIOContext* io) const {
    if (io == nullptr) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct DictHolder {
  AVDictionary* d = nullptr;
  ~DictHolder() { av_dict_free(&d); }
};

// ---- decoded blocks into the two channel lists ----

// Full scale at ±1.0: integer formats divide by 2^(bits-1), so their range maps onto -1.0 to
// just under +1.0.
template <class T>
float to_f32(T v);
template <>
float to_f32(std::uint8_t v) {
  return static_cast<float>(static_cast<int>(v) - 128) / 128.0f;
}
template <>
float to_f32(std::int16_t v) {
  return static_cast<float>(v) / 32768.0f;
}
template <>
float to_f32(std::int32_t v) {
  return static_cast<float>(v) / 2147483648.0f;
}
template <>
float to_f32(std::int64_t v) {
  return static_cast<float>(v) / 9223372036854775808.0f;
}
template <>
float to_f32(float v) {
  return v;
}
template <>
float to_f32(double v) {
  return static_cast<float>(v);
}

template <class T>
void interleave(const AVFrame& frame, int channels, bool planar, float* out) {
  const std::size_t frames = static_cast<std::size_t>(frame.nb_samples);
  const std::size_t c = static_cast<std::size_t>(channels);
  if (planar) {
    for (std::size_t ch = 0; ch < c; ++ch) {
      const T* src = reinterpret_cast<const T*>(frame.extended_data[ch]);
      for (std::size_t i = 0; i < frames; ++i) out[i * c + ch] = to_f32<T>(src[i]);
    }
  } else {
    const T* src = reinterpret_cast<const T*>(frame.extended_data[0]);
    for (std::size_t i = 0; i < frames * c; ++i) out[i] = to_f32<T>(src[i]);
  }
}

// Fills `out` with the block's samples interleaved as 32-bit floats; false for a sample format
// no allowed decoder produces.
bool to_interleaved_f32(const AVFrame& frame, int channels, std::vector<float>& out) {
  out.resize(static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(channels));
  const auto fmt = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8: interleave<std::uint8_t>(frame, channels, planar, out.data()); return true;
    case AV_SAMPLE_FMT_S16: interleave<std::int16_t>(frame, channels, planar, out.data()); return true;
    case AV_SAMPLE_FMT_S32: interleave<std::int32_t>(frame, channels, planar, out.data()); return true;
    case AV_SAMPLE_FMT_S64: interleave<std::int64_t>(frame, channels, planar, out.data()); return true;
    case AV_SAMPLE_FMT_FLT: interleave<float>(frame, channels, planar, out.data()); return true;
    case AV_SAMPLE_FMT_DBL: interleave<double>(frame, channels, planar, out.data()); return true;
    default: return false;
  }
}

// Splits interleaved samples of `c` channels (c >= 2) into one block per side: two channels go
// left and right, more are folded into the mean of the even-index channels (left) and of the
// odd-index channels (right).
void split(const std::vector<float>& samples, std::size_t c, std::vector<float>& left,
           std::vector<float>& right) {
  const std::size_t frames = samples.size() / c;
  left.resize(frames);
  right.resize(frames);
  const float* s = samples.data();
  if (c == 2) {
    for (std::size_t i = 0; i < frames; ++i) {
      left[i] = s[2 * i];
      right[i] = s[2 * i + 1];
    }
    return;
  }
  const float even_count = static_cast<float>(c - c / 2);
  const float odd_count = static_cast<float>(c / 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const float* f = s + i * c;
    float even = 0.0f;
    float odd = 0.0f;
    for (std::size_t ch = 0; ch < c; ch += 2) even += f[ch];
    for (std::size_t ch = 1; ch < c; ch += 2) odd += f[ch];
    left[i] = even / even_count;
    right[i] = odd / odd_count;
  }
}

// One point of the linear interpolation: a + (b - a) * frac in 32-bit float, frac being the
// fraction of pos past k in 64-bit float.
inline float lerp_at(float a, float b, double pos, std::uint64_t k) {
  const auto frac = static_cast<float>(pos - static_cast<double>(k));
  return a + (b - a) * frac;
}

// Asks for huge pages behind a large buffer about to be filled front to back: far fewer page
// faults on first touch where the kernel grants them, and nothing changes where it does not.
void prefer_huge_pages(const std::vector<float>& v) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
  const std::uintptr_t end = begin + v.capacity() * sizeof(float);
  const std::uintptr_t b = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t e = end & ~(kHuge - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

// One side of the result. Blocks arrive at the source rate; when the target rate differs they are
// resampled as they arrive, giving exactly what resample() gives on the whole list, without the
// channel ever being held at its source rate.
class ChannelSink {
  static constexpr double kMaxReservedSamples = 268435456.0;

 public:
  ChannelSink(std::uint32_t source_rate, std::uint32_t target_rate)
      : resampling_(source_rate != target_rate),
        discard_(target_rate == 0 && source_rate != 0),
        ratio_(resampling_ && !discard_
                   ? static_cast<double>(source_rate) / static_cast<double>(target_rate)
                   : 1.0) {}

  // Room for the expected number of source samples (a hint from the container's header). The
  // header counts samples after gapless trimming, which stays off here: encoder delay and padding
  // come on top, so a margin keeps the last blocks from moving the whole channel. Capacity that
  // is never written is never touched and costs no memory.
  void reserve(std::uint64_t source_samples) {
    if (discard_ || source_samples == 0) return;
    const std::uint64_t with_margin = source_samples + source_samples / 64 + 16384;
    const double n = resampling_ ? std::ceil(static_cast<double>(with_margin) / ratio_)
                                 : static_cast<double>(with_margin);
    // A hint never reserves more than 2^28 samples (1 GiB); a longer channel grows as it goes.
    out_.reserve(static_cast<std::size_t>(std::min(n, kMaxReservedSamples)));
    prefer_huge_pages(out_);
  }

  void append(std::span<const float> block) {
    if (discard_ || block.empty()) return;
    if (!resampling_) {
      out_.insert(out_.end(), block.begin(), block.end());
      return;
    }
    window_.insert(window_.end(), block.begin(), block.end());
    total_ += block.size();
    // Every output whose two neighbours have arrived.
    for (;;) {
      const double pos = ratio_ * static_cast<double>(next_);
      const auto k = static_cast<std::uint64_t>(static_cast<std::int64_t>(pos));
      if (k + 1 >= total_) break;
      out_.push_back(lerp_at(window_[k - base_], window_[k + 1 - base_], pos, k));
      ++next_;
    }
    // Drop what no later output reads; the last sample stays for the clamped tail.
    const auto needed = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(ratio_ * static_cast<double>(next_)));
    const std::uint64_t keep = std::min(needed, total_ - 1);
    if (keep > base_) {
      window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(keep - base_));
      base_ = keep;
    }
  }

  // The finished channel: the outputs past the last input repeat it, up to
  // ceil(length / ratio) samples.
  std::vector<float> finish() {
    if (discard_) return {};
    if (resampling_ && total_ > 0) {
      const auto n = static_cast<std::uint64_t>(std::ceil(static_cast<double>(total_) / ratio_));
      const std::uint64_t last = total_ - 1;
      for (; next_ < n; ++next_) {
        const double pos = ratio_ * static_cast<double>(next_);
        const auto k = static_cast<std::uint64_t>(static_cast<std::int64_t>(pos));
        out_.push_back(lerp_at(window_[std::min(k, last) - base_],
                               window_[std::min(k + 1, last) - base_], pos, k));
      }
    }
    return std::move(out_);
  }

 private:
  bool resampling_;
  bool discard_;
  double ratio_;
  std::vector<float> out_;
  std::vector<float> window_;  // source samples from index base_ on
  std::uint64_t base_ = 0;
  std::uint64_t total_ = 0;  // source samples so far
  std::uint64_t next_ = 0;   // next output index
};

struct Decoder {
  AVCodecContext* ctx;
  AVFrame* frame;
  ChannelSink left;
  ChannelSink right;
  std::vector<float> scratch;
  std::vector<float> block_left;
  std::vector<float> block_right;

  // Takes every frame the decoder has ready: 0, or the error that stopped it.
  int drain() {
    for (;;) {
      const int r = avcodec_receive_frame(ctx, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
      if (r < 0) return r;
      const int c = frame->ch_layout.nb_channels;
      if (c > 0 && frame->nb_samples > 0) {
        if (!to_interleaved_f32(*frame, c, scratch)) {
          av_frame_unref(frame);
          return AVERROR_PATCHWELCOME;
        }
        if (c == 1) {
          left.append(scratch);  // the right side is not touched
        } else {
          split(scratch, static_cast<std::size_t>(c), block_left, block_right);
          left.append(block_left);
          right.append(block_right);
        }
      }
      av_frame_unref(frame);
    }
  }
};

// No allowed codec stores more samples per channel in one byte of the file.
constexpr std::int64_t kMaxSamplesPerByte = 16;

// The number of samples per channel the container announces, for reserving room; bounded by what
// the file's size could plausibly hold so a lying header cannot make us reserve gigabytes.
std::uint64_t announced_samples(const AVFormatContext& fmt, const AVStream& st,
                                std::uint32_t source_rate, std::int64_t file_size) {
  std::int64_t n = 0;
  if (st.duration > 0) {
    n = av_rescale_q(st.duration, st.time_base, AVRational{1, static_cast<int>(source_rate)});
  } else if (fmt.duration > 0) {
    n = av_rescale(fmt.duration, source_rate, AV_TIME_BASE);
  }
  if (n <= 0 || file_size <= 0) return 0;
  return static_cast<std::uint64_t>(std::min(n, file_size * kMaxSamplesPerByte));
}

// A file opened on its first audio track, with the track's rate and channel count and an allowed
// decoder for it: steps 1 to 6 of decoding, shared by decode_file and probe_file. Members are
// released in reverse order: the demuxer before its byte source, the byte source before the file.
struct OpenedTrack {
  Fd file;
  std::unique_ptr<AVIOContext, IoDeleter> io;
  std::unique_ptr<AVFormatContext, FormatDeleter> fmt;
  int track = -1;
  std::uint32_t source_rate = 0;
  int channels = 0;
  const AVCodec* codec = nullptr;
  std::int64_t file_size = 0;  // 0 unless the file is a regular, seekable one

  std::uint64_t announced() const {
    return announced_samples(*fmt, *fmt->streams[track], source_rate, file_size);
  }
};

nusk_core::Result<std::unique_ptr<OpenedTrack>> open_track(const std::filesystem::path& path) {
  using nusk_core::paths::log_path;
  silence_ffmpeg_log();
  auto t = std::make_unique<OpenedTrack>();

  // The file itself, read through our own descriptor: FFmpeg never sees the path, so no
  // protocol or URL syntax in a file name can change what is opened.
  t->file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (t->file.fd < 0) {
    return Error("Failed to open audio file: " + log_path(path), nusk_core::paths::io_error(errno));
  }
  struct stat st{};
  const bool seekable = ::fstat(t->file.fd, &st) == 0 && S_ISREG(st.st_mode);
  t->file_size = seekable ? st.st_size : 0;

  // The byte source, and the extension as the probe's hint when it is valid UTF-8.
  auto* io_buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (io_buffer == nullptr) return Error("Failed to probe audio format: " + log_path(path));
  t->io.reset(avio_alloc_context(io_buffer, kIoBufferSize, 0, &t->file.fd, read_fd, nullptr,
                                 seekable ? seek_fd : nullptr));
  if (!t->io) {
    av_free(io_buffer);
    return Error("Failed to probe audio format: " + log_path(path));
  }
  std::string hint_name;
  const std::string ext = path.extension().string();
  if (!ext.empty() && nusk_core::paths::is_valid_utf8(ext)) hint_name = "probe" + ext;

  // Probe among the allowed containers only; gapless trimming stays off (MP4 edit lists are
  // not applied, encoder delay and padding are not cut).
  AVFormatContext* raw_fmt = avformat_alloc_context();
  if (raw_fmt == nullptr) return Error("Failed to probe audio format: " + log_path(path));
  raw_fmt->pb = t->io.get();
  raw_fmt->io_open = refuse_io_open;
  DictHolder fmt_opts;
  av_dict_set(&fmt_opts.d, "format_whitelist", kDemuxers, 0);
  av_dict_set(&fmt_opts.d, "codec_whitelist", kDecoders, 0);
  av_dict_set(&fmt_opts.d, "ignore_editlist", "1", 0);
  if (const int r = avformat_open_input(&raw_fmt, hint_name.c_str(), nullptr, &fmt_opts.d); r < 0) {
    return Error("Failed to probe audio format: " + log_path(path), Error(av_error_text(r)));
  }
  t->fmt.reset(raw_fmt);
  AVFormatContext& ctx = *t->fmt;

  // The first audio track with a codec FFmpeg knows.
  for (unsigned i = 0; i < ctx.nb_streams; ++i) {
    const AVCodecParameters* par = ctx.streams[i]->codecpar;
    if (t->track < 0 && par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      t->track = static_cast<int>(i);
    } else {
      ctx.streams[i]->discard = AVDISCARD_ALL;
    }
  }
  if (t->track < 0) return Error("No audio track found in file");
  const AVCodecParameters* par = ctx.streams[t->track]->codecpar;
  // A bare MP3 stream carries its rate and channel count in the frame headers only; the first
  // frames are read (and kept for the packet loop) to learn them.
  if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0) {
    avformat_find_stream_info(&ctx, nullptr);
  }

  // Declared rate and channel count, with their defaults.
  t->source_rate = par->sample_rate > 0 ? static_cast<std::uint32_t>(par->sample_rate) : 44100;
  t->channels = par->ch_layout.nb_channels > 0 ? par->ch_layout.nb_channels : 1;

  // The decoder, only from the allowed set.
  t->codec = avcodec_find_decoder(par->codec_id);
  if (t->codec == nullptr || !decoder_allowed(t->codec->name)) {
    return Error("Failed to create audio decoder",
                 Error(std::string("unsupported codec: ") + avcodec_get_name(par->codec_id)));
  }
  if (t->source_rate < kMinSourceRate) {
    return Error("Failed to create audio decoder",
                 Error(fmt::format("unsupported sample rate: {} Hz", t->source_rate)));
  }
  return t;
}

}  // namespace

nusk_core::Result<ProbedAudio> probe_file(const std::filesystem::path& path,
                                          std::uint32_t target_rate) {
  auto opened = open_track(path);
  if (!opened.ok()) return opened.take_error();
  const OpenedTrack& t = **opened;
  std::uint64_t n = t.announced();
  // A header that does not say: the most the file could hold.
  if (n == 0) n = static_cast<std::uint64_t>(t.file_size) * kMaxSamplesPerByte;
  // What the channel sink gives for n source samples: ceil(n / (source / target)).
  if (target_rate == 0) {
    n = 0;
  } else if (t.source_rate != target_rate) {
    const double ratio = static_cast<double>(t.source_rate) / static_cast<double>(target_rate);
    n = static_cast<std::uint64_t>(std::ceil(static_cast<double>(n) / ratio));
  }
  return ProbedAudio{n, t.channels > 1};
}

nusk_core::Result<DecodedAudio> decode_file(const std::filesystem::path& path,
                                            std::uint32_t target_rate) {
  using nusk_core::paths::log_path;
  // 1 to 6.
  auto opened = open_track(path);
  if (!opened.ok()) return opened.take_error();
  OpenedTrack& t = **opened;
  const int track = t.track;
  const std::uint32_t source_rate = t.source_rate;
  const int track_channels = t.channels;
  const AVCodec* codec = t.codec;
  const AVCodecParameters* par = t.fmt->streams[track]->codecpar;
  auto& fmt = t.fmt;

  std::unique_ptr<AVCodecContext, CodecDeleter> dec(avcodec_alloc_context3(codec));
  if (!dec) return Error("Failed to create audio decoder", Error("out of memory"));
  if (const int r = avcodec_parameters_to_context(dec.get(), par); r < 0) {
    return Error("Failed to create audio decoder", Error(av_error_text(r)));
  }
  DictHolder dec_opts;
  av_dict_set(&dec_opts.d, "codec_whitelist", kDecoders, 0);
  av_dict_set(&dec_opts.d, "flags2", "+skip_manual", 0);
  av_dict_set(&dec_opts.d, "threads", "1", 0);
  if (const int r = avcodec_open2(dec.get(), codec, &dec_opts.d); r < 0) {
    return Error("Failed to create audio decoder", Error(av_error_text(r)));
  }

  std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!pkt || !frame) return Error("Failed to create audio decoder", Error("out of memory"));

  // Every packet of the track, in file order, each block split into its channels and brought to
  // the target rate as it comes.
  Decoder d{dec.get(), frame.get(), ChannelSink(source_rate, target_rate),
            ChannelSink(source_rate, target_rate), {}, {}, {}};
  const std::uint64_t expected = t.announced();
  d.left.reserve(expected);
  if (track_channels > 1) d.right.reserve(expected);
  for (;;) {
    const int r = av_read_frame(fmt.get(), pkt.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) {
      nusk_core::logf(LogLevel::Warn, kTarget, "Decode packet error (skipping): {}",
                      av_error_text(r));
      break;
    }
    if (pkt->stream_index != track) {
      av_packet_unref(pkt.get());
      continue;
    }
    int err = avcodec_send_packet(dec.get(), pkt.get());
    av_packet_unref(pkt.get());
    if (err >= 0) err = d.drain();
    if (err < 0) {
      nusk_core::logf(LogLevel::Warn, kTarget, "Decode error (skipping packet): {}",
                      av_error_text(err));
    }
  }
  // Frames the decoder still holds belong to packets already read.
  if (avcodec_send_packet(dec.get(), nullptr) >= 0) {
    if (const int err = d.drain(); err < 0) {
      nusk_core::logf(LogLevel::Warn, kTarget, "Decode error (skipping packet): {}",
                      av_error_text(err));
    }
  }
  std::vector<float> left = d.left.finish();
  std::vector<float> right = d.right.finish();

  // 9 to 11.
  DecodedAudio out;
  out.duration_secs =
      target_rate == 0 ? 0.0 : static_cast<double>(left.size()) / static_cast<double>(target_rate);
  out.stereo = track_channels > 1;
  nusk_core::logf(LogLevel::Info, kTarget, "Decoded '{}': {} samples, {:.1f}s, {}ch@{}Hz → {}@{}Hz",
                  log_path(path), left.size(), out.duration_secs, track_channels, source_rate,
                  out.stereo ? "stereo" : "mono", target_rate);
  out.left = std::move(left);
  out.right = std::move(right);
  return out;
}

std::vector<float> resample(std::span<const float> samples, std::uint32_t source_rate,
                            std::uint32_t target_rate) {
  if (source_rate == target_rate) return {samples.begin(), samples.end()};
  // A source rate of 0 would ask for endless output; a target rate of 0 asks for none.
  if (source_rate == 0 || target_rate == 0 || samples.empty()) return {};
  const double ratio = static_cast<double>(source_rate) / static_cast<double>(target_rate);
  const auto n = static_cast<std::size_t>(std::ceil(static_cast<double>(samples.size()) / ratio));
  const std::size_t last = samples.size() - 1;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double pos = ratio * static_cast<double>(i);
    const auto k = static_cast<std::size_t>(static_cast<std::int64_t>(pos));
    out[i] = lerp_at(samples[std::min(k, last)], samples[std::min(k + 1, last)], pos, k);
  }
  return out;
}

}  // namespace nusk_audio_engine::file_track
