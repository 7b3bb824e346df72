/*
 * Fills the decoded-audio cache with the files of a setlist, in a blocking variant for start-up
 * and a coroutine variant for requests. Both take the same path: song ids in playing order become
 * songs, songs become a list of distinct files, and a plan splits that list by the cache budget.
 * begin_plan then makes room, the decoding runs in parallel into slots, and end_plan moves the
 * results into the cache and restores the eviction order. The cache has no locking here, so
 * workers write to slots alone and the cache's owner does the planning and storing. begin_plan
 * must come before the decoding and end_plan after it.
 */
#include "app/preload.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <filesystem>
#include <unordered_set>

#include "audio_engine/file_track.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/setlists.hpp"
#include "kit/blocking.hpp"
#include "show/parallel.hpp"
#include "show/state/server_state.hpp"

namespace nusk_kivo_lib {

namespace {

namespace fs = std::filesystem;
using nusk_core::LogLevel;
using nusk_core::songs::Song;
using nusk_ws_server::CachedAudio;
using nusk_ws_server::DecodeCache;
using nusk_ws_server::protocol::ServerMessage;

constexpr std::string_view kTarget = "nusk_ws_server";

// The outcome of one decoding. An empty `audio` stands for a failed decoding, but also for a slot
// whose turn has not come, so Slot::done has to be checked before this is read.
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
    // A file that fails gives an empty result instead of an error, so the other files of the plan
    // still get decoded.
    return {};
  }
  nusk_core::logf(LogLevel::Info, kTarget, "Preloaded '{}': {:.1f}s ({} samples, {})", file_name_of(item.path),
                  decoded->duration_secs, decoded->left.size(), decoded->stereo ? "stereo" : "mono");
  CachedAudio audio;
  audio.stereo = decoded->stereo;
  // The sample vectors are moved into shared read-only buffers, so tens of megabytes are not
  // copied on the way to the cache.
  audio.left = std::make_shared<const std::vector<float>>(std::move(decoded->left));
  audio.right = std::make_shared<const std::vector<float>>(std::move(decoded->right));
  return {std::move(audio)};
}

// Before decoding: the planned entries become the newest, so making room evicts other entries
// first.
void begin_plan(const PreloadPlan& plan, DecodeCache& cache) {
  // Walking backwards leaves the first planned track newest: for A, B, C the touches go C, B, A.
  for (auto it = plan.planned.rbegin(); it != plan.planned.rend(); ++it) cache.touch(*it);
  // The room is made for the size the plan counted. A file that decodes to more can still be
  // refused later, when store_finished inserts it.
  cache.make_room(plan.load_bytes);
}

// After: the decoded files are stored in plan order, then the planned files are marked as used
// from the farthest song to the nearest, so that eviction takes the songs furthest ahead in the
// set first. Returns how many tracks stayed out for the budget: those left out by the plan and not
// cached anyway, and decoded files larger than their headers announced that no longer fit.
size_t end_plan(const PreloadPlan& plan, PreloadDecoding& decoding, DecodeCache& cache) {
  size_t left_out = decoding.store_finished(cache);
  for (auto it = plan.planned.rbegin(); it != plan.planned.rend(); ++it) cache.touch(*it);
  // A left-out track that is cached from earlier use is not counted. One without a key cannot be
  // looked up, so it counts as left out.
  for (const auto& item : plan.left_out)
    if (!item.key || !cache.find(*item.key)) ++left_out;
  return left_out;
}

void log_left_out(std::string_view prefix, size_t left_out, const DecodeCache& cache) {
  if (left_out == 0) return;
  // The shift turns bytes into units of 1024 * 1024: a budget of 536870912 bytes is logged as 512
  // MB.
  nusk_core::logf(LogLevel::Info, kTarget, "{}: {} file tracks left out for the decode cache budget ({} MB)",
                  prefix, left_out, cache.budget() >> 20);
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A remembered setlist that no longer loads falls through to the first listed name. If that one
// does not load either, no further name is tried and the result is empty.
std::optional<nusk_core::songs::Setlist> choose_startup_setlist() {
  if (auto last = nusk_core::paths::read_last_setlist()) {
    if (auto s = nusk_core::songs::load_named_setlist(*last); s.ok()) return std::move(*s);
  }
  if (auto names = nusk_core::songs::list_setlist_names(); names.ok() && !names->empty()) {
    if (auto s = nusk_core::songs::load_named_setlist(names->front()); s.ok()) return std::move(*s);
  }
  return std::nullopt;
}

// The tracks of the named setlist's songs, from its active song on.
nusk_core::Result<std::vector<PreloadItem>> setlist_tracks(const std::string& name, uint32_t sample_rate,
                                                           const nusk_ws_server::SongPaths& known) {
  auto setlist = nusk_core::songs::load_named_setlist(name);
  if (!setlist.ok()) return setlist.take_error();
  std::vector<PreloadItem> tracks;
  for (const auto& song : load_setlist_songs(ids_from_active_song(*setlist), known))
    add_song_tracks(song, sample_rate, tracks);
  // The headers are read here, off the cache owner's thread.
  for (auto& t : tracks) t.bytes = nusk_ws_server::estimated_bytes(t.path, sample_rate);
  return tracks;
}

}  // namespace

// One slot per entry of load_, at the same index. A worker fills `result` and then sets `done`;
// from then on the slot belongs to the cache's owner. `stored` needs no atomic because the workers
// do not touch it.
struct PreloadDecoding::Slot {
  DecodeResult result;
  std::atomic<bool> done{false};  // the result is there (release/acquire)
  bool stored = false;            // taken into the cache (by the cache's owner)
};

// The slot count must come from load_, since the parameter `load` has been moved from by then.
// This relies on load_ being declared before slots_ in the class. A plain array is used because
// the atomic in Slot cannot be moved.
PreloadDecoding::PreloadDecoding(std::vector<PreloadItem> load, uint32_t sample_rate)
    : load_(std::move(load)), rate_(sample_rate), slots_(new Slot[load_.size()]) {}

void PreloadDecoding::run(const std::function<void(const std::string&)>& finished) {
  nusk_ws_server::parallel::for_each_index(load_.size(), [&](size_t i) {
    slots_[i].result = decode_one(load_[i], rate_);
    // Must follow the write of the result: the release store pairs with the acquire loads in
    // pending and store_finished, so a reader that sees `done` also sees the whole result.
    slots_[i].done.store(true, std::memory_order_release);
    // Called from inside the parallel loop, so `finished` has to cope with concurrent calls;
    // preload_setlist takes a mutex in its callback for that.
    finished(file_name_of(load_[i].path));
  });
}

// False also for a path that is not in the load list and for a file whose decoding failed, so a
// caller waiting on this does not wait for audio that will not come.
bool PreloadDecoding::pending(std::string_view path) const {
  for (size_t i = 0; i < load_.size(); ++i)
    if (load_[i].path == path && !slots_[i].done.load(std::memory_order_acquire)) return true;
  return false;
}

size_t PreloadDecoding::store_finished(DecodeCache& cache) {
  size_t left_out = 0;
  for (size_t i = 0; i < load_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.stored || !slot.done.load(std::memory_order_acquire)) continue;
    // Set before the insert and whatever its outcome, so a later call neither reads the moved-out
    // audio nor counts the same refusal again.
    slot.stored = true;
    // Failed decodings and files without a key are passed over without being counted; the count
    // covers refused inserts alone.
    if (slot.result.audio && load_[i].key && !cache.insert(*load_[i].key, std::move(*slot.result.audio))) ++left_out;
  }
  return left_out;
}

void add_song_tracks(const Song& song, uint32_t sample_rate, std::vector<PreloadItem>& tracks) {
  for (const auto& track : song.file_tracks) {
    if (track.file_path.empty()) continue;
    const fs::path resolved = nusk_core::paths::resolve_song_path(song.name, track.file_path);
    PreloadItem item{nusk_core::paths::path_text(resolved), nusk_ws_server::decode_key(resolved, sample_rate)};
    // Paths are compared after resolving, so two songs that reach the same file by different
    // spellings of its path share one entry if both resolve to the same text.
    bool seen = false;
    for (const auto& other : tracks) seen = seen || other.path == item.path;
    if (!seen) tracks.push_back(std::move(item));
  }
}

// For ids a, b, c, d with c active the result is c, d, a, b.
std::vector<std::string> ids_from_active_song(const nusk_core::songs::Setlist& setlist) {
  std::vector<std::string> ids = setlist.song_ids;
  if (setlist.active_song_id) {
    auto active = std::find(ids.begin(), ids.end(), *setlist.active_song_id);
    if (active != ids.end()) std::rotate(ids.begin(), active, ids.end());
  }
  return ids;
}

// With a budget of 100, 30 protected and uncached tracks of 40, 20, 20 and 5, the total goes 30,
// 70, 90. The third track needs 20 where 10 remain, so it is left out, and the last one with it
// although 5 would fit.
PreloadPlan plan_preload(const std::vector<PreloadItem>& tracks, uint32_t sample_rate, const DecodeCache& cache) {
  PreloadPlan plan;
  // The active song's files stay in memory whatever is planned.
  uint64_t total = cache.protected_bytes();
  for (const auto& item : tracks) {
    // Once one track is left out, the rest follow unchecked, so the cached part of the set has no
    // gaps in playing order.
    if (!plan.left_out.empty()) {
      plan.left_out.push_back(item);
      continue;
    }
    const CachedAudio* hit = item.key ? cache.find(*item.key) : nullptr;
    // The size of a protected entry is already in the starting total; adding it again would count
    // it twice.
    if (hit && cache.is_protected(*item.key)) {
      plan.planned.push_back(*item.key);
      continue;
    }
    // A file that cannot be read as audio announces nothing: it is planned, and its decoding
    // reports the failure.
    const uint64_t bytes = hit          ? nusk_ws_server::audio_bytes(*hit)
                           : item.bytes ? *item.bytes
                                        : nusk_ws_server::estimated_bytes(item.path, sample_rate);
    // The first test guards the subtraction: protected files alone can exceed the budget, and the
    // unsigned difference would then wrap to a huge number. Comparing against the remainder also
    // avoids overflow in total + bytes.
    if (total > cache.budget() || bytes > cache.budget() - total) {
      plan.left_out.push_back(item);
      continue;
    }
    total += bytes;
    if (item.key) plan.planned.push_back(*item.key);
    // A cached track uses up budget like any other, but adds nothing to load_bytes because its
    // memory is already taken.
    if (!hit) {
      plan.load.push_back(item);
      plan.load_bytes += bytes;
    }
  }
  return plan;
}

std::vector<Song> load_setlist_songs(const std::vector<std::string>& ids, const nusk_ws_server::SongPaths& known) {
  // Each index writes its own slot, so the parallel reads need no lock and the order of the ids
  // survives. A song that cannot be read leaves its slot empty and is dropped below.
  std::vector<std::optional<Song>> slots(ids.size());
  nusk_ws_server::parallel::for_each_index(ids.size(), [&](size_t i) {
    // Read only: the audio-management thread never writes the library.
    if (auto s = nusk_ws_server::read_known_song(known, ids[i]); s.ok()) slots[i] = std::move(s->song);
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
  // The map is copied under the index lock; the songs are read without it.
  nusk_ws_server::SongPaths known;
  // Without a state the map stays empty, and the ids are then unknown to it.
  if (server.state) known = server.state->song_index.lock_blocking()->song_paths;
  std::vector<PreloadItem> tracks;
  for (const auto& song : load_setlist_songs(ids_from_active_song(*setlist), known))
    add_song_tracks(song, sample_rate, tracks);
  const PreloadPlan plan = plan_preload(tracks, sample_rate, server.cache);
  PreloadDecoding decoding(plan.load, sample_rate);
  begin_plan(plan, server.cache);
  // Nothing to decode does not mean everything is cached: tracks may have been left out for the
  // budget, so end_plan still runs to count them and refresh the order.
  if (plan.load.empty()) {
    const size_t left_out = end_plan(plan, decoding, server.cache);
    if (left_out == 0)
      nusk_core::log(LogLevel::Info, kTarget, "Preload: all file tracks already cached or no files to load");
    log_left_out("Preload", left_out, server.cache);
    return;
  }
  nusk_core::logf(LogLevel::Info, kTarget, "Preloading {} file tracks from setlist in background...", plan.load.size());
  const auto start = std::chrono::steady_clock::now();
  decoding.run([](const std::string&) {});
  const size_t left_out = end_plan(plan, decoding, server.cache);
  nusk_core::logf(LogLevel::Info, kTarget, "Preload complete: {} files cached in {:.0f}ms (total cache: {} entries)",
                  plan.load.size(), elapsed_ms(start), server.cache.size());
  log_left_out("Preload", left_out, server.cache);
}

nusk_ws_server::kit::Task<void> preload_setlist(std::string name, uint32_t sample_rate, DecodeCache& cache,
                                                BroadcastCallback callback, nusk_ws_server::SongPaths known,
                                                std::shared_ptr<PreloadDecoding>* running) {
  namespace kit = nusk_ws_server::kit;
  using P = ServerMessage;
  // The lambda refers to this coroutine's parameters, which stay alive because the frame is
  // suspended here until the work ends.
  auto tracks = co_await kit::run_blocking([&] { return setlist_tracks(name, sample_rate, known); });
  if (!tracks.ok()) {
    nusk_core::logf(LogLevel::Warn, kTarget, "Cannot preload setlist '{}': {}", name, tracks.error().to_string());
    callback(P{P::PreloadComplete{}});
    co_return;
  }
  const PreloadPlan plan = plan_preload(*tracks, sample_rate, cache);
  // Shared, so that the cache's owner can hold the decoding through `running` while this coroutine
  // waits.
  auto decoding = std::make_shared<PreloadDecoding>(plan.load, sample_rate);
  begin_plan(plan, cache);
  const std::string prefix = "Preload for '" + name + "'";
  if (plan.load.empty()) {
    const size_t left_out = end_plan(plan, *decoding, cache);
    if (left_out == 0) nusk_core::logf(LogLevel::Info, kTarget, "Preload for '{}': all files already cached", name);
    log_left_out(prefix, left_out, cache);
    callback(P{P::PreloadComplete{}});
    co_return;
  }
  nusk_core::logf(LogLevel::Info, kTarget, "Preloading {} files for setlist '{}' (parallel)...", plan.load.size(), name);
  const auto start = std::chrono::steady_clock::now();
  const uint64_t total = plan.load.size();
  callback(P{P::PreloadProgress{0, total, ""}});
  // From here the owner may call pending and store_finished while the workers are still decoding.
  if (running) *running = decoding;
  {
    uint64_t finished = 0;
    std::mutex progress_m;  // counts and sends together, so clients see `current` only grow
    // The counter and mutex outlive the callbacks because this await ends after run has returned.
    co_await kit::run_blocking([&] {
      decoding->run([&](const std::string& file_name) {
        std::lock_guard lock(progress_m);
        callback(P{P::PreloadProgress{++finished, total, file_name}});
      });
    });
  }
  if (running) running->reset();
  // Files the owner already took during the decoding are marked as stored, so this pass adds just
  // the remaining ones.
  const size_t left_out = end_plan(plan, *decoding, cache);
  nusk_core::logf(LogLevel::Info, kTarget, "Preload for '{}' complete: {} files in {:.0f}ms (cache: {} entries)",
                  name, plan.load.size(), elapsed_ms(start), cache.size());
  log_left_out(prefix, left_out, cache);
  callback(P{P::PreloadComplete{}});
}

void handle_preload_request(const std::string& name, uint32_t sample_rate, DecodeCache& cache,
                            const BroadcastCallback& callback, nusk_ws_server::SongPaths known) {
  boost::asio::io_context io(1);
  boost::asio::co_spawn(io, preload_setlist(name, sample_rate, cache, callback, std::move(known)),
                        boost::asio::detached);
  // Blocks until the coroutine has finished, which keeps the borrowed `cache` valid for as long as
  // it is used.
  io.run();
}

}  // namespace nusk_kivo_lib
