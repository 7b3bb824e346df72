// nusk-render [--effects JSON] [--volume V] [--pan P] [--rate HZ] [--block FRAMES] INPUT OUTPUT
//
// Runs one channel strip offline through the engine's render cycle. INPUT holds interleaved
// 32-bit float stereo samples, little-endian, without a header; it becomes one stereo channel of
// a mixer with one stereo bus on device outputs 1-2. The channel's settings reach the mixer as
// control messages, the way the server sends them: the effects (an EffectsConfig JSON text,
// converted to coefficients at the given rate), the volume (default 1.0) and the pan (default
// 0.0). The bus output is written to OUTPUT in the same format, as many frames as INPUT holds.
// Rate default 48000 Hz, block 128 frames.
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/control.hpp"
#include "audio_engine/realtime.hpp"
#include "audio_engine/render.hpp"
#include "core/audio_types.hpp"
#include "core/json/json.hpp"

namespace {

using namespace nusk_audio_engine;
using CM = stream::ControlMessage;

constexpr uint64_t kMaxBlock = 8192;

int usage(const std::string& problem) {
  if (!problem.empty()) std::cerr << "nusk-render: " << problem << "\n";
  std::cerr << "usage: nusk-render [--effects JSON] [--volume V] [--pan P] [--rate HZ] "
               "[--block FRAMES] INPUT OUTPUT\n";
  return 2;
}

bool parse_float(std::string_view text, float& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end && std::isfinite(out);
}

bool parse_u64(std::string_view text, uint64_t& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end;
}

void to_little_endian(std::vector<float>& v) {
  if constexpr (std::endian::native == std::endian::big) {
    for (float& f : v) {
      uint32_t u = std::bit_cast<uint32_t>(f);
      u = __builtin_bswap32(u);
      f = std::bit_cast<float>(u);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string effects_text;
  float volume = 1.0f, pan = 0.0f, rate = 48000.0f;
  uint64_t block = 128;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--effects" || arg == "--volume" || arg == "--pan" || arg == "--rate" ||
        arg == "--block") {
      if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
      const char* v = argv[++i];
      if (arg == "--effects") {
        effects_text = v;
      } else if (arg == "--volume") {
        if (!parse_float(v, volume)) return usage("--volume takes a number");
      } else if (arg == "--pan") {
        if (!parse_float(v, pan)) return usage("--pan takes a number");
      } else if (arg == "--rate") {
        if (!parse_float(v, rate) || rate < 8000.0f || rate > 384000.0f)
          return usage("--rate takes a sample rate from 8000 to 384000 Hz");
      } else if (!parse_u64(v, block) || block < 1 || block > kMaxBlock) {
        return usage("--block takes a frame count from 1 to 8192");
      }
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return usage("unknown option " + std::string(arg));
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.size() != 2) return usage("INPUT and OUTPUT are required");
  // Opening the output empties it: it must not be the input, under any name or link.
  std::error_code same_ec;
  if (std::filesystem::equivalent(paths[0], paths[1], same_ec))
    return usage("OUTPUT " + paths[1] + " is the INPUT file");

  nusk_core::audio_types::EffectsConfig effects;
  if (!effects_text.empty()) {
    auto parsed = nusk_core::json::parse<nusk_core::audio_types::EffectsConfig>(effects_text);
    if (!parsed) {
      std::cerr << "nusk-render: --effects: " << parsed.error().message << "\n";
      return 2;
    }
    effects = std::move(*parsed);
  }

  std::FILE* in = std::fopen(paths[0].c_str(), "rb");
  if (!in) {
    std::cerr << "nusk-render: cannot open " << paths[0] << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  // A regular file is checked before anything is written; a pipe at its end.
  std::error_code ec;
  const auto in_size = std::filesystem::file_size(paths[0], ec);
  if (!ec && in_size % 8 != 0) {
    std::fclose(in);
    std::cerr << "nusk-render: " << paths[0]
              << " is not a whole number of stereo 32-bit float frames\n";
    return 1;
  }
  std::FILE* out = std::fopen(paths[1].c_str(), "wb");
  if (!out) {
    std::fclose(in);
    std::cerr << "nusk-render: cannot create " << paths[1] << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  std::setvbuf(in, nullptr, _IOFBF, 1 << 16);
  std::setvbuf(out, nullptr, _IOFBF, 1 << 16);

  // The strip: one stereo channel through bus 0 on device outputs 1-2. The input reaches the
  // channel as a stereo file track that is refilled before each cycle with that cycle's frames
  // and placed on the timeline where the cycle starts, so the file streams through a small
  // buffer while the render cycle runs exactly as in the engine.
  render::RenderContext ctx;
  ctx.mixer = mixer::Mixer(rate, block);
  ctx.mixer.add_bus("Main");
  ctx.mixer.add_channel("Input");
  auto left = std::make_shared<std::vector<float>>(block);
  auto right = std::make_shared<std::vector<float>>(block);
  playback::FileTrackBuffer track;
  track.left = left;
  track.right = right;
  track.stereo = true;
  ctx.file_tracks.push_back(std::move(track));
  ctx.output_mapping.push_back({0, true});
  ctx.output_channels = 2;
  ctx.running = std::make_shared<std::atomic<bool>>(true);
  ctx.playback = std::make_shared<playback::PlaybackState>();
  ctx.recording = std::make_shared<recording::RecordingState>();
  auto [control, consumer] = stream::make_control_ring();
  ctx.control_consumer = std::move(consumer);
  ctx.finish_setup();
  ctx.song_length = 0;  // the strip runs until the input ends

  for (const CM& m : stream::effect_messages(0, effects, rate)) (void)control.push(m);
  (void)control.push(CM(CM::ChannelVolume{0, volume}));
  (void)control.push(CM(CM::ChannelPan{0, pan}));
  (void)control.push(CM(CM::Play{{}, nusk_audio_engine::playback::next_start_id()}));

  realtime::enable_flush_to_zero();
  std::vector<float> inter(block * 2), buf(block * 2);
  uint64_t position = 0;
  bool partial = false, write_failed = false;
  for (;;) {
    const size_t got = std::fread(inter.data(), sizeof(float), block * 2, in);
    if (got % 2 != 0) partial = true;
    const uint64_t take = got / 2;
    if (take == 0) break;
    to_little_endian(inter);
    for (uint64_t k = 0; k < take; ++k) {
      (*left)[k] = inter[2 * k];
      (*right)[k] = inter[2 * k + 1];
    }
    playback::FileTrackBuffer& t = ctx.file_tracks[0];
    t.offset = position;
    t.trim_start = 0;
    t.trim_end = take;
    render::render_cycle(ctx, block, {buf.data(), 2, block * 2 * sizeof(float)});
    position += block;
    to_little_endian(buf);
    if (std::fwrite(buf.data(), sizeof(float), take * 2, out) != take * 2) {
      write_failed = true;
      break;
    }
    if (take < block) break;
  }
  const bool read_failed = std::ferror(in) != 0;
  partial = partial || std::fgetc(in) != EOF;  // bytes left over after the last whole float
  std::fclose(in);
  if (std::fclose(out) != 0) write_failed = true;
  if (read_failed) {
    std::cerr << "nusk-render: cannot read " << paths[0] << "\n";
    return 1;
  }
  if (partial) {
    std::cerr << "nusk-render: " << paths[0]
              << " is not a whole number of stereo 32-bit float frames\n";
    return 1;
  }
  if (write_failed) {
    std::cerr << "nusk-render: cannot write " << paths[1] << "\n";
    return 1;
  }
  return 0;
}
