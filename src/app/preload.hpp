#pragma once
// Decoding the file tracks of a setlist's songs ahead of time into the decoded-audio cache, so
// that loading the next song of a set finds its files decoded. Once at start-up (reporting to the
// log only) and on request from the audio-management loop (reporting progress to the clients).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/songs.hpp"
#include "ws_server/protocol.hpp"
#include "ws_server/server.hpp"

namespace nusk_kivo_lib {

using BroadcastCallback = std::function<void(const nusk_ws_server::protocol::ServerMessage&)>;

// One file still to decode: its resolved path as text and, when its metadata could be read, the
// cache key it is decoded under.
struct PreloadItem {
  std::string path;
  std::optional<nusk_ws_server::DecodeKey> key;
};

// Adds the songs' file tracks that the cache does not hold at `sample_rate` to `list`, each path
// once, in song and track order.
void add_to_load_list(const nusk_core::songs::Song& song, uint32_t sample_rate,
                      const nusk_ws_server::DecodeCache& cache, std::vector<PreloadItem>& list);

// Loads the songs of `ids` in parallel; the ones that load, in the order of the ids.
std::vector<nusk_core::songs::Song> load_setlist_songs(const std::vector<std::string>& ids);

// Start-up: the last-used setlist (else the first by name) preloaded at `sample_rate`.
void preload_startup_setlist(nusk_ws_server::NuskServer& server, uint32_t sample_rate);

// On request: the named setlist preloaded at `sample_rate`, with PreloadProgress messages (0 of n
// first, then one per finished file) and always a final PreloadComplete through `callback`.
void handle_preload_request(const std::string& name, uint32_t sample_rate,
                            nusk_ws_server::DecodeCache& cache, const BroadcastCallback& callback);

}  // namespace nusk_kivo_lib
