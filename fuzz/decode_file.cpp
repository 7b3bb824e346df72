// Arbitrary bytes as an audio file: decode_file must return a result or an error, never crash,
// hang or run away with memory. The input's last byte picks the file name's extension (the
// probe's hint) and the target rate, so every demuxer is reached with and without a hint; the
// whole input is the file's content, so real audio files work as seeds unchanged.
//
//   cmake --preset fuzz && cmake --build --preset fuzz -j3 --target fuzz_decode_file
//   build/fuzz/fuzz/fuzz_decode_file -max_total_time=300 -max_len=65536 CORPUS_DIR SEED_DIR
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio_engine/file_track.hpp"

namespace {

std::filesystem::path scratch_dir() {
  // Memory-backed when the machine has it: the file is rewritten for every input.
  std::string base = std::filesystem::is_directory("/dev/shm")
                         ? std::string("/dev/shm")
                         : std::filesystem::temp_directory_path().string();
  std::string tmpl = base + "/nusk-fuzz-decode-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = scratch_dir();
  static const char* const kExtensions[] = {"", ".wav", ".ogg", ".mp4", ".mkv", ".mp3", ".flac", ".m4a"};
  static const std::uint32_t kRates[] = {48000, 44100, 8000, 0};

  const std::uint8_t selector = size > 0 ? data[size - 1] : 0;
  const std::filesystem::path file = dir / (std::string("input") + kExtensions[selector % 8]);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto result = nusk_audio_engine::file_track::decode_file(file, kRates[(selector >> 3) % 4]);
  (void)result;
  std::filesystem::remove(file);
  return 0;
}
