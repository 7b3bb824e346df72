#include "app/preload.hpp"

#include <algorithm>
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

// Stores the decoded files in plan order (a file decoded but without readable metadata cannot be
// keyed and is not cached), then marks the planned files as used from the farthest song to the
// nearest, so that eviction takes the songs furthest ahead in the set first. Returns how many
// tracks stayed out for the budget: those left out by the plan and not cached anyway, and
// decoded files larger than their headers announced that no longer fit.
size_t store_results(const PreloadPlan& plan, std::vector<DecodeResult>& results, DecodeCache& cache) {
  size_t left_out = 0;
  for (size_t i = 0; i < plan.load.size(); ++i)
    if (results[i].audio && plan.load[i].key && !cache.insert(*plan.load[i].key, std::move(*results[i].audio)))
      ++left_out;
  for (auto it = plan.planned.rbegin(); it != plan.planned.rend(); ++it) cache.touch(*it);
  for (const auto& item : plan.left_out)
    if (!item.key || !cache.find(*item.key)) ++left_out;
  return left_out;
}

// Decodes the plan's files with `decode` (one call per file, in parallel) after making room for
// them, and stores the results; returns the number of tracks that stayed out.
template <class Decode>
size_t run_plan(const PreloadPlan& plan, DecodeCache& cache, const Decode& decode) {
  // The planned entries become the newest, so making room evicts other entries first.
  for (auto it = plan.planned.rbegin(); it != plan.planned.rend(); ++it) cache.touch(*it);
  cache.make_room(plan.load_bytes);
  std::vector<DecodeResult> results(plan.load.size());
  nusk_ws_server::parallel::for_each_index(plan.load.size(), [&](size_t i) { results[i] = decode(i); });
  return store_results(plan, results, cache);
}

void log_left_out(std::string_view prefix, size_t left_out, const DecodeCache& cache) {
  if (left_out == 0) return;
  nusk_core::logf(LogLevel::Info, kTarget, "{}: {} file tracks left out for the decode cache budget ({} MB)",
                  prefix, left_out, cache.budget() >> 20);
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

void add_song_tracks(const Song& song, uint32_t sample_rate, std::vector<PreloadItem>& tracks) {
  for (const auto& track : song.file_tracks) {
    if (track.file_path.empty()) continue;
    const fs::path resolved = nusk_core::paths::resolve_song_path(song.name, track.file_path);
    PreloadItem item{nusk_core::paths::path_text(resolved), nusk_ws_server::decode_key(resolved, sample_rate)};
    bool seen = false;
    for (const auto& other : tracks) seen = seen || other.path == item.path;
    if (!seen) tracks.push_back(std::move(item));
  }
}

std::vector<std::string> ids_from_active_song(const nusk_core::songs::Setlist& setlist) {
  std::vector<std::string> ids = setlist.song_ids;
  if (setlist.active_song_id) {
    auto active = std::find(ids.begin(), ids.end(), *setlist.active_song_id);
    if (active != ids.end()) std::rotate(ids.begin(), active, ids.end());
  }
  return ids;
}

PreloadPlan plan_preload(const std::vector<PreloadItem>& tracks, uint32_t sample_rate, const DecodeCache& cache) {
  PreloadPlan plan;
  // The active song's files stay in memory whatever is planned.
  uint64_t total = cache.protected_bytes();
  for (const auto& item : tracks) {
    if (!plan.left_out.empty()) {
      plan.left_out.push_back(item);
      continue;
    }
    const CachedAudio* hit = item.key ? cache.find(*item.key) : nullptr;
    if (hit && cache.is_protected(*item.key)) {
      plan.planned.push_back(*item.key);
      continue;
    }
    // A file that cannot be read as audio announces nothing: it is planned, and its decoding
    // reports the failure.
    const uint64_t bytes = hit ? nusk_ws_server::audio_bytes(*hit) : nusk_ws_server::estimated_bytes(item.path, sample_rate);
    if (total > cache.budget() || bytes > cache.budget() - total) {
      plan.left_out.push_back(item);
      continue;
    }
    total += bytes;
    if (item.key) plan.planned.push_back(*item.key);
    if (!hit) {
      plan.load.push_back(item);
      plan.load_bytes += bytes;
    }
  }
  return plan;
}

std::vector<Song> load_setlist_songs(const std::vector<std::string>& ids) {
  std::vector<std::optional<Song>> slots(ids.size());
  nusk_ws_server::parallel::for_each_index(ids.size(), [&](size_t i) {
    // Read only: the audio-management thread never writes the library.
    if (auto s = nusk_core::songs::read_song(ids[i]); s.ok()) slots[i] = std::move(s->song);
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
  std::vector<PreloadItem> tracks;
  for (const auto& id : ids_from_active_song(*setlist)) {
    auto song = nusk_core::songs::read_song(id);
    if (!song.ok()) continue;
    add_song_tracks(song->song, sample_rate, tracks);
  }
  const PreloadPlan plan = plan_preload(tracks, sample_rate, server.cache);
  if (plan.load.empty()) {
    const size_t left_out = run_plan(plan, server.cache, [](size_t) { return DecodeResult{}; });
    if (left_out == 0)
      nusk_core::log(LogLevel::Info, kTarget, "Preload: all file tracks already cached or no files to load");
    log_left_out("Preload", left_out, server.cache);
    return;
  }
  nusk_core::logf(LogLevel::Info, kTarget, "Preloading {} file tracks from setlist in background...", plan.load.size());
  const auto start = std::chrono::steady_clock::now();
  const size_t left_out =
      run_plan(plan, server.cache, [&](size_t i) { return decode_one(plan.load[i], sample_rate); });
  nusk_core::logf(LogLevel::Info, kTarget, "Preload complete: {} files cached in {:.0f}ms (total cache: {} entries)",
                  plan.load.size(), elapsed_ms(start), server.cache.size());
  log_left_out("Preload", left_out, server.cache);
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
  std::vector<PreloadItem> tracks;
  for (const auto& song : load_setlist_songs(ids_from_active_song(*setlist))) add_song_tracks(song, sample_rate, tracks);
  const PreloadPlan plan = plan_preload(tracks, sample_rate, cache);
  const std::string prefix = "Preload for '" + name + "'";
  if (plan.load.empty()) {
    const size_t left_out = run_plan(plan, cache, [](size_t) { return DecodeResult{}; });
    if (left_out == 0) nusk_core::logf(LogLevel::Info, kTarget, "Preload for '{}': all files already cached", name);
    log_left_out(prefix, left_out, cache);
    callback(P{P::PreloadComplete{}});
    return;
  }
  nusk_core::logf(LogLevel::Info, kTarget, "Preloading {} files for setlist '{}' (parallel)...", plan.load.size(), name);
  const auto start = std::chrono::steady_clock::now();
  const uint64_t total = plan.load.size();
  callback(P{P::PreloadProgress{0, total, ""}});
  uint64_t finished = 0;
  std::mutex progress_m;  // counts and sends together, so clients see `current` only grow
  const size_t left_out = run_plan(plan, cache, [&](size_t i) {
    const std::string file_name = file_name_of(plan.load[i].path);
    DecodeResult result = decode_one(plan.load[i], sample_rate);
    std::lock_guard lock(progress_m);
    callback(P{P::PreloadProgress{++finished, total, file_name}});
    return result;
  });
  nusk_core::logf(LogLevel::Info, kTarget, "Preload for '{}' complete: {} files in {:.0f}ms (cache: {} entries)",
                  name, plan.load.size(), elapsed_ms(start), cache.size());
  log_left_out(prefix, left_out, cache);
  callback(P{P::PreloadComplete{}});
}

}  // namespace nusk_kivo_lib
