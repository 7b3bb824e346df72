// nusk-decode FILE RATE [--raw OUT]
// Decodes one audio file the way backing tracks are decoded and prints the decoder's summary line
// ("Decoded '…': N samples, …"), or the error and exit status 1. Lines about skipped packets go to
// standard error. With --raw, writes the result to OUT as interleaved stereo 32-bit float
// (native byte order; a mono file is written to both channels).
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio_engine/file_track.hpp"
#include "core/log.hpp"

namespace {

constexpr std::string_view kSummaryPrefix = " INFO nusk_audio_engine::file_track: ";

int usage() {
  std::fprintf(stderr, "usage: nusk-decode FILE RATE [--raw OUT]\n");
  return 2;
}

bool write_raw(const char* out_path, const nusk_audio_engine::file_track::DecodedAudio& audio) {
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(out_path, "wb"), std::fclose);
  if (!out) return false;
  const std::vector<float>& left = audio.left;
  const std::vector<float>& right = audio.right.empty() ? audio.left : audio.right;
  std::vector<float> chunk;
  constexpr std::size_t kFrames = 16384;
  chunk.reserve(2 * kFrames);
  for (std::size_t start = 0; start < left.size(); start += kFrames) {
    const std::size_t end = std::min(left.size(), start + kFrames);
    chunk.clear();
    for (std::size_t i = start; i < end; ++i) {
      chunk.push_back(left[i]);
      chunk.push_back(i < right.size() ? right[i] : 0.0f);
    }
    if (std::fwrite(chunk.data(), sizeof(float), chunk.size(), out.get()) != chunk.size()) {
      return false;
    }
  }
  return std::fflush(out.get()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return usage();
  const std::string_view rate_text = argv[2];
  std::uint32_t rate = 0;
  const auto [end, ec] = std::from_chars(rate_text.data(), rate_text.data() + rate_text.size(), rate);
  if (ec != std::errc() || end != rate_text.data() + rate_text.size()) return usage();
  const char* raw_out = nullptr;
  if (argc == 5) {
    if (std::string_view(argv[3]) != "--raw") return usage();
    raw_out = argv[4];
  }

  nusk_core::LogCapture capture;
  auto result = nusk_audio_engine::file_track::decode_file(argv[1], rate);
  for (const std::string& entry : capture.entries()) {
    if (entry.starts_with(kSummaryPrefix)) {
      std::printf("%s\n", entry.c_str() + kSummaryPrefix.size());
    } else {
      std::fprintf(stderr, "%s\n", entry.c_str() + (entry.starts_with(' ') ? 1 : 0));
    }
  }
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  if (raw_out != nullptr && !write_raw(raw_out, *result)) {
    std::fprintf(stderr, "Failed to write %s\n", raw_out);
    return 1;
  }
  return 0;
}
