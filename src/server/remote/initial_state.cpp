#include "server/remote/initial_state.hpp"

#include "server/remote/admission.hpp"
#include "show/handed_out.hpp"
#include "show/tempo.hpp"

namespace nusk_ws_server {

using protocol::ServerMessage;

kit::Task<ServerMessage> mix_message(ServerState& state) {
  MixerState m = co_await state.mixer_state.get();
  ServerMessage::MixerState mix;
  mix.channels = std::move(m.channels);
  mix.buses = std::move(m.buses);
  co_return ServerMessage{std::move(mix)};
}

kit::Task<std::vector<ServerMessage>> state_after_mix(ServerState& state, Connections& connections, bool is_localhost,
                                                      Snapshot kind) {
  const bool again = kind == Snapshot::Again;
  std::vector<ServerMessage> out;

  // Setlist and active song, both read under one hold of the index lock so they describe the
  // same setlist. Nothing is sent while the lock is held, so a client that reads slowly never
  // holds up the library.
  {
    std::string setlist_name;
    std::optional<ServerMessage::SongLoaded> song_loaded;
    {
      auto index = co_await state.song_index.lock();
      setlist_name = index->setlist.name;
      if (const auto& active = index->setlist.active_song_id) {
        SongIndex* idx = &*index;
        const std::string id = *active;
        // Read only: a joining connection never writes the library.
        auto loading = kit::run_blocking([idx, id] { return idx->find_song(id); });
        auto loaded = co_await std::move(loading);
        if (loaded.ok()) song_loaded = ServerMessage::SongLoaded{id, loaded->song.name};
      }
    }
    out.push_back(ServerMessage{ServerMessage::SetlistLoaded{std::move(setlist_name)}});
    if (song_loaded) out.push_back(ServerMessage{std::move(*song_loaded)});
  }

  // The position, with the musical position where the tempo source gives one; only while an
  // engine runs a song.
  uint64_t length = 0;
  uint32_t rate = 0;
  uint64_t position = 0;
  bool playing = false;
  bool recording = false;
  {
    auto e = co_await state.engine.lock();
    length = e->song_length_frames;
    rate = e->sample_rate;
    position = e->playback->position.load(std::memory_order_relaxed);
    playing = e->playback->playing.load(std::memory_order_relaxed);
    recording = e->recording->active.load(std::memory_order_relaxed);
  }
  if (length > 0 && rate > 0) {
    auto tp = co_await transport_position(state, static_cast<double>(position) / static_cast<double>(rate), length, rate);
    out.push_back(ServerMessage{std::move(tp)});
  }

  // Transport and recording flags.
  out.push_back(ServerMessage{ServerMessage::TransportStateChanged{playing}});
  out.push_back(ServerMessage{ServerMessage::RecordingStateChanged{recording}});

  // Panic: a new client assumes it is off, a client that fell behind may have missed its end.
  const bool panic = state.panic_active.load(std::memory_order_relaxed);
  if (panic || again) out.push_back(ServerMessage{ServerMessage::PanicStateChanged{panic}});

  // Regions of the active song; an empty list clears what a client that fell behind still shows.
  {
    std::vector<Region> regions = co_await state.regions.get();
    if (!regions.empty() || again) out.push_back(ServerMessage{ServerMessage::RegionsLoaded{std::move(regions)}});
  }

  // Waiting connections, for the computer itself only; likewise sent empty to one that fell behind.
  if (is_localhost) {
    std::vector<protocol::PendingInfo> infos = co_await connections.pending_connections.get(pending_infos);
    if (!infos.empty() || again)
      out.push_back(ServerMessage{ServerMessage::PendingConnections{std::move(infos)}});
  }
  co_return out;
}

namespace {

// Reads the mix and sends it; only its text is kept while it is sent (the text is what the
// connection is charged for), so a client that does not read holds no more than that.
kit::Task<bool> send_mix(ServerState& state, WsSender& sender) {
  std::string text;
  {
    const ServerMessage mix = co_await mix_message(state);
    text = protocol::serialize_msg(mix);
  }
  auto sending = send_text(sender, std::move(text));
  const bool sent = co_await std::move(sending);
  co_return sent;
}

// Reads what follows the mix and sends it, one message after another; false at the first that
// cannot be sent (the connection is closed then, and nothing more would go out).
kit::Task<bool> send_after_mix(ServerState& state, Connections& connections, WsSender& sender, bool is_localhost,
                               Snapshot kind) {
  const std::vector<ServerMessage> rest = co_await state_after_mix(state, connections, is_localhost, kind);
  for (const ServerMessage& m : rest) {
    auto sending = send_msg(sender, m);
    if (!co_await std::move(sending)) co_return false;
  }
  co_return true;
}

}  // namespace

kit::Task<bool> send_initial_state(ServerState& state, Connections& connections, WsSender& sender,
                                   bool is_localhost) {
  // The mix goes first, before the rest is read; nothing else goes out when it cannot be sent.
  // Later failures are left to the connection, which notices a broken socket by itself.
  if (!co_await send_mix(state, sender)) co_return false;
  auto rest = send_after_mix(state, connections, sender, is_localhost, Snapshot::Join);
  co_await std::move(rest);
  co_return true;
}

kit::Task<bool> send_state_again(ServerState& state, Connections& connections, WsSender& sender, bool is_localhost) {
  // The settings first, which a client that fell behind may have missed a change of; then the mix,
  // then the rest, each read and sent in turn, so that only what is being sent is held (and
  // charged) while a client that does not read keeps it waiting.
  {
    TaggedConfig cfg = co_await running_settings_as_handed_out(state);
    auto sending = send_msg(sender, ServerMessage{ServerMessage::ConfigChanged{std::move(cfg)}});
    const bool sent = co_await std::move(sending);
    if (!sent) co_return false;
  }
  if (!co_await send_mix(state, sender)) co_return false;
  auto rest = send_after_mix(state, connections, sender, is_localhost, Snapshot::Again);
  const bool sent = co_await std::move(rest);
  co_return sent;
}

}  // namespace nusk_ws_server
