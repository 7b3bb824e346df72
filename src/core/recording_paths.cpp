#include "core/recording_paths.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace nusk_core::songs {
namespace {

namespace fs = std::filesystem;

bool taken(const fs::path& p, const std::vector<fs::path>& so_far) {
  if (std::find(so_far.begin(), so_far.end(), p) != so_far.end()) return true;
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

fs::path numbered_recording_path(const fs::path& path, unsigned n) {
  fs::path p = path;
  p.replace_filename(path.stem().string() + "_" + std::to_string(n) + path.extension().string());
  return p;
}

std::vector<fs::path> generate_recording_paths_at(std::time_t when, std::string_view song_name,
                                                  const std::vector<std::string>& channel_names,
                                                  bool multitrack, std::string_view recording_format) {
  const fs::path folder = paths::song_recordings_dir(song_name);
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
  const std::string ext = recording_format == "mp3" ? "mp3" : "wav";

  std::vector<fs::path> out;
  auto add = [&](std::string_view item) {
    const fs::path first = folder / (std::string(stamp) + "_" + paths::sanitize_name(item) + "." + ext);
    fs::path p = first;
    for (unsigned n = 2; taken(p, out); ++n) p = numbered_recording_path(first, n);
    out.push_back(std::move(p));
  };
  if (multitrack)
    for (const auto& name : channel_names) add(name);
  add(song_name);
  return out;
}

std::vector<fs::path> generate_recording_paths(std::string_view song_name,
                                               const std::vector<std::string>& channel_names,
                                               bool multitrack, std::string_view recording_format) {
  return generate_recording_paths_at(std::time(nullptr), song_name, channel_names, multitrack,
                                     recording_format);
}

}  // namespace nusk_core::songs
