#pragma once
// Decoding the file tracks of a setlist's songs ahead of time into the decoded-audio cache, so
// that loading the next song of a set finds its files decoded. Once at start-up (reporting to the
// log only) and on request from the audio-management loop (reporting progress to the clients).
//
// On request the reading and decoding run on the blocking pool while the cache's owner goes on
// with its own work; only the planning and the storing touch the cache, on the owner's thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "kit/wake.hpp"
#include "show/nusk_server.hpp"
#include "show/state/song_index.hpp"
#include "protocol/protocol.hpp"

namespace nusk_kivo_lib {

using BroadcastCallback = std::function<void(const nusk_ws_server::protocol::ServerMessage&)>;

// One file of a setlist: its resolved path as text, when its metadata could be read the cache key
// it is decoded under, and, once read from its header, the bytes it decodes to.
struct PreloadItem {
  std::string path;
  std::optional<nusk_ws_server::DecodeKey> key;
  std::optional<uint64_t> bytes;
};

// Adds the song's file tracks to `tracks`, in track order, each path once over the whole list.
void add_song_tracks(const nusk_core::songs::Song& song, uint32_t sample_rate, std::vector<PreloadItem>& tracks);

// The setlist's song ids from its active song on, wrapping around to the ones before it; in
// setlist order when it has no active song or the active song is not in the list.
std::vector<std::string> ids_from_active_song(const nusk_core::songs::Setlist& setlist);

// How a setlist's tracks, in the order given, fill the cache's budget (a track's size from its
// header: as read beforehand, else read here): every track up to the
// first one that would not fit beside the active song's files and the tracks before it.
struct PreloadPlan {
  std::vector<PreloadItem> load;                   // not cached: to decode, in order
  uint64_t load_bytes = 0;                         // their size as their headers announce it
  std::vector<nusk_ws_server::DecodeKey> planned;  // every planned track with a key, in order
  std::vector<PreloadItem> left_out;               // the tracks from the first that did not fit on
};
PreloadPlan plan_preload(const std::vector<PreloadItem>& tracks, uint32_t sample_rate,
                         const nusk_ws_server::DecodeCache& cache);

// Reads the songs of `ids` in parallel, each through `known` (a copy of the song index's map, read
// without its lock: one file read per song, the library's search only for an id it does not know);
// the ones that read, in the order of the ids. Nothing is written.
std::vector<nusk_core::songs::Song> load_setlist_songs(const std::vector<std::string>& ids,
                                                       const nusk_ws_server::SongPaths& known);

// The decoding of a plan's files, run on the blocking pool and watched by the cache's owner, who
// may take the files finished so far before the rest (a restart that needs one of them).
class PreloadDecoding {
 public:
  PreloadDecoding(std::vector<PreloadItem> load, uint32_t sample_rate);
  // Decodes every file in parallel, calling `finished` with each file's name once it is done;
  // blocks until all are.
  void run(const std::function<void(const std::string& file_name)>& finished);
  // Whether the file at `path` (a resolved path's text) is planned and not decoded yet.
  bool pending(std::string_view path) const;
  // Stores the files decoded so far that are not stored yet (a file whose metadata could not be
  // read has no key and is not stored). Returns how many did not fit the budget.
  size_t store_finished(nusk_ws_server::DecodeCache& cache);

 private:
  struct Slot;
  std::vector<PreloadItem> load_;
  uint32_t rate_;
  std::unique_ptr<Slot[]> slots_;
};

// Both variants fill the cache in setlist order from the setlist's active song and stop at the
// first track that does not fit its budget; a line at INFO says how many tracks stayed out.
//
// Start-up: the last-used setlist (else the first by name) preloaded at `sample_rate`, its songs
// read through a copy of the server state's song-index map.
void preload_startup_setlist(nusk_ws_server::NuskServer& server, uint32_t sample_rate);

// On request: the named setlist preloaded at `sample_rate`, with PreloadProgress messages (0 of n
// first, then one per finished file) and always a final PreloadComplete through `callback`. The
// songs are read through `known` (a copy of the song index's map) and the files decoded on the
// blocking pool; the cache is used only on the calling coroutine's thread. While the files are
// decoded, `*running` holds their decoding.
nusk_ws_server::kit::Task<void> preload_setlist(std::string name, uint32_t sample_rate,
                                                nusk_ws_server::DecodeCache& cache, BroadcastCallback callback,
                                                nusk_ws_server::SongPaths known,
                                                std::shared_ptr<PreloadDecoding>* running = nullptr);
// The same to its end on the calling thread.
void handle_preload_request(const std::string& name, uint32_t sample_rate, nusk_ws_server::DecodeCache& cache,
                            const BroadcastCallback& callback, nusk_ws_server::SongPaths known);

}  // namespace nusk_kivo_lib
