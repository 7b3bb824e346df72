#include "ws_server/remote/initial_state.hpp"

#include "ws_server/remote/admission.hpp"
#include "ws_server/tempo.hpp"

namespace nusk_ws_server {

using protocol::ServerMessage;


kit::Task<bool> send_initial_state(ServerState& state, WsSender& sender, bool is_localhost) {
  // 1. The mix; nothing else goes out when this cannot be sent.
  ServerMessage::MixerState mix;
  {
    auto m = co_await state.mixer_state.read();
    mix.channels = m->channels;
    mix.buses = m->buses;
  }
  {
    auto sending = send_msg(sender, ServerMessage{std::move(mix)});
    const bool sent = co_await std::move(sending);
    if (!sent) co_return false;
  }

  // 2, 3. Setlist and active song, both read under one hold of the index lock so they describe the
  // same setlist; the lock is released before they are sent, so a client that reads slowly never
  // holds up the library.
  std::string setlist_name;
  std::optional<ServerMessage::SongLoaded> song_loaded;
  {
    auto index = co_await state.song_index.lock();
    setlist_name = index->setlist.name;
    if (const auto& active = index->setlist.active_song_id) {
      const SongIndex* idx = &*index;
      const std::string id = *active;
      // Read only: a joining connection never writes the library.
      auto loading = kit::run_blocking([idx, id] { return idx->find_song(id); });
      auto loaded = co_await std::move(loading);
      if (loaded.ok()) song_loaded = ServerMessage::SongLoaded{id, loaded->song.name};
    }
  }
  {
    auto sending = send_msg(sender, ServerMessage{ServerMessage::SetlistLoaded{std::move(setlist_name)}});
    co_await std::move(sending);
  }
  if (song_loaded) {
    auto sending = send_msg(sender, ServerMessage{std::move(*song_loaded)});
    co_await std::move(sending);
  }

  // 4. The position, with the musical position where the tempo source gives one.
  uint64_t length = 0;
  uint32_t rate = 0;
  uint64_t position = 0;
  {
    auto e = co_await state.engine.lock();
    length = e->song_length_frames;
    rate = e->sample_rate;
    position = e->playback->position.load(std::memory_order_relaxed);
  }
  if (length > 0 && rate > 0) {
    auto tp = co_await transport_position(state, static_cast<double>(position) / static_cast<double>(rate), length, rate);
    {
      auto sending = send_msg(sender, ServerMessage{std::move(tp)});
      co_await std::move(sending);
    }
  }

  // 5, 6. Transport and recording flags.
  bool playing;
  {
    auto e = co_await state.engine.lock();
    playing = e->playback->playing.load(std::memory_order_relaxed);
  }
  {
    auto sending = send_msg(sender, ServerMessage{ServerMessage::TransportStateChanged{playing}});
    co_await std::move(sending);
  }
  bool recording;
  {
    auto e = co_await state.engine.lock();
    recording = e->recording->active.load(std::memory_order_relaxed);
  }
  {
    auto sending = send_msg(sender, ServerMessage{ServerMessage::RecordingStateChanged{recording}});
    co_await std::move(sending);
  }

  // 7. Panic only while it is active.
  if (state.panic_active.load(std::memory_order_relaxed))
    {
      auto sending = send_msg(sender, ServerMessage{ServerMessage::PanicStateChanged{true}});
      co_await std::move(sending);
    }

  // 8. Regions of the active song, when it has any.
  std::vector<Region> regions;
  {
    auto r = co_await state.regions.read();
    regions = *r;
  }
  if (!regions.empty()) {
    auto sending = send_msg(sender, ServerMessage{ServerMessage::RegionsLoaded{std::move(regions)}});
    co_await std::move(sending);
  }

  // 9. Waiting connections, for the computer itself only.
  if (is_localhost) {
    std::vector<protocol::PendingInfo> infos;
    {
      auto p = co_await state.pending_connections.read();
      infos = pending_infos(*p);
    }
    if (!infos.empty())
      {
        auto sending = send_msg(sender, ServerMessage{ServerMessage::PendingConnections{std::move(infos)}});
        co_await std::move(sending);
      }
  }
  co_return true;
}

}  // namespace nusk_ws_server
