#include "app/preload.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <unordered_set>

#include "audio_engine/file_track.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "ws_server/parallel.hpp"

namespace nusk_kivo_lib {

namespace {

namespace fs = std::filesystem;
using nusk_core::LogLevel;
using nusk_core::songs::Song;
using nusk_ws_server::CachedAudio;
using nusk_ws_server::DecodeCache;
using nusk_ws_server::protocol::ServerMessage;

constexpr std::string_view kTarget = "nusk_ws_server";

struct DecodeResult {
  std::optional<CachedAudio> audio;
};

std::string file_name_of(const std::string& path) {
  return nusk_core::paths::path_text(fs::path(path).filename());
}

// Decodes one file, logging the outcome the same way for both variants.
DecodeResult decode_one(const PreloadItem& item, uint32_t rate) {
  auto decoded = nusk_audio_engine::file_track::decode_file(fs::path(item.path), rate);
  if (!decoded.ok()) {
    nusk_core::logf(LogLevel::Warn, kTarget, "Preload failed for '{}': {}", item.path,
                    decoded.error().to_string());
    return {};
  }
  nusk_core::logf(LogLevel::Info, kTarget, "Preloaded '{}': {:.1f}s ({} samples, {})", file_name_of(item.path),
                  decoded->duration_secs, decoded->left.size(), decoded->stereo ? "stereo" : "mono");
  CachedAudio audio;
  audio.stereo = decoded->stereo;
  audio.left = std::make_shared<const std::vector<float>>(std::move(decoded->left));
  audio.right = std::make_shared<const std::vector<float>>(std::move(decoded->right));
  return {std::move(audio)};
}

// A file decoded but without readable metadata cannot be keyed; it is not cached.
void insert_results(const std::vector<PreloadItem>& list, std::vector<DecodeResult>& results,
                    DecodeCache& cache) {
  for (size_t i = 0; i < list.size(); ++i)
    if (results[i].audio && list[i].key) cache.insert(*list[i].key, std::move(*results[i].audio));
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::optional<nusk_core::songs::Setlist> choose_startup_setlist() {
  if (auto last = nusk_core::paths::read_last_setlist()) {
    if (auto s = nusk_core::songs::load_named_setlist(*last); s.ok()) return std::move(*s);
  }
  if (auto names = nusk_core::songs::list_setlist_names(); names.ok() && !names->empty()) {
    if (auto s = nusk_core::songs::load_named_setlist(names->front()); s.ok()) return std::move(*s);
  }
  return std::nullopt;
}

}  // namespace

void add_to_load_list(const Song& song, uint32_t sample_rate, const DecodeCache& cache,
                      std::vector<PreloadItem>& list) {
  for (const auto& track : song.file_tracks) {
    if (track.file_path.empty()) continue;
    const fs::path resolved = nusk_core::paths::resolve_song_path(song.name, track.file_path);
    PreloadItem item{nusk_core::paths::path_text(resolved), nusk_ws_server::decode_key(resolved, sample_rate)};
    if (item.key && cache.find(*item.key)) continue;
    bool seen = false;
    for (const auto& other : list) seen = seen || other.path == item.path;
    if (seen) continue;
    list.push_back(std::move(item));
  }
}

std::vector<Song> load_setlist_songs(const std::vector<std::string>& ids) {
  std::vector<std::optional<Song>> slots(ids.size());
  nusk_ws_server::parallel::for_each_index(ids.size(), [&](size_t i) {
    if (auto s = nusk_core::songs::load_song(ids[i]); s.ok()) slots[i] = std::move(*s);
  });
  std::vector<Song> songs;
  for (auto& s : slots)
    if (s) songs.push_back(std::move(*s));
  return songs;
}

void preload_startup_setlist(nusk_ws_server::NuskServer& server, uint32_t sample_rate) {
  auto setlist = choose_startup_setlist();
  if (!setlist) {
    nusk_core::log(LogLevel::Warn, kTarget, "Cannot preload: no setlist found");
    return;
  }
  std::vector<PreloadItem> list;
  for (const auto& id : setlist->song_ids) {
    auto song = nusk_core::songs::load_song(id);
    if (!song.ok()) continue;
    add_to_load_list(*song, sample_rate, server.cache, list);
  }
  if (list.empty()) {
    nusk_core::log(LogLevel::Info, kTarget, "Preload: all file tracks already cached or no files to load");
    return;
  }
  nusk_core::logf(LogLevel::Info, kTarget, "Preloading {} file tracks from setlist in background...", list.size());
  const auto start = std::chrono::steady_clock::now();
  std::vector<DecodeResult> results(list.size());
  nusk_ws_server::parallel::for_each_index(list.size(), [&](size_t i) { results[i] = decode_one(list[i], sample_rate); });
  insert_results(list, results, server.cache);
  nusk_core::logf(LogLevel::Info, kTarget, "Preload complete: {} files cached in {:.0f}ms (total cache: {} entries)",
                  list.size(), elapsed_ms(start), server.cache.size());
}

void handle_preload_request(const std::string& name, uint32_t sample_rate, DecodeCache& cache,
                            const BroadcastCallback& callback) {
  using P = ServerMessage;
  auto setlist = nusk_core::songs::load_named_setlist(name);
  if (!setlist.ok()) {
    nusk_core::logf(LogLevel::Warn, kTarget, "Cannot preload setlist '{}': {}", name, setlist.error().to_string());
    callback(P{P::PreloadComplete{}});
    return;
  }
  std::vector<PreloadItem> list;
  for (const auto& song : load_setlist_songs(setlist->song_ids)) add_to_load_list(song, sample_rate, cache, list);
  if (list.empty()) {
    nusk_core::logf(LogLevel::Info, kTarget, "Preload for '{}': all files already cached", name);
    callback(P{P::PreloadComplete{}});
    return;
  }
  nusk_core::logf(LogLevel::Info, kTarget, "Preloading {} files for setlist '{}' (parallel)...", list.size(), name);
  const auto start = std::chrono::steady_clock::now();
  const uint64_t total = list.size();
  callback(P{P::PreloadProgress{0, total, ""}});
  uint64_t finished = 0;
  std::mutex progress_m;  // counts and sends together, so clients see `current` only grow
  std::vector<DecodeResult> results(list.size());
  nusk_ws_server::parallel::for_each_index(list.size(), [&](size_t i) {
    const std::string file_name = file_name_of(list[i].path);
    results[i] = decode_one(list[i], sample_rate);
    std::lock_guard lock(progress_m);
    callback(P{P::PreloadProgress{++finished, total, file_name}});
  });
  insert_results(list, results, cache);
  nusk_core::logf(LogLevel::Info, kTarget, "Preload for '{}' complete: {} files in {:.0f}ms (cache: {} entries)",
                  name, list.size(), elapsed_ms(start), cache.size());
  callback(P{P::PreloadComplete{}});
}

}  // namespace nusk_kivo_lib
