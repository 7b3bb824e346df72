#include "app/audio_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <future>
#include <mutex>

#include "app/preload.hpp"
#include "core/paths.hpp"
#include "kit/doorbell.hpp"
#include "core/text.hpp"
#include "show/transport_ops.hpp"
#include "core/log.hpp"
#include "show/tempo.hpp"
#include "show/click.hpp"
#include "show/engine_state.hpp"
#include "protocol/meter_frame.hpp"

namespace nusk_kivo_lib {

namespace {

namespace asio = boost::asio;
namespace kit = nusk_ws_server::kit;
using nusk_core::LogLevel;
using nusk_ws_server::BroadcastMessage;
using nusk_ws_server::ServerState;
using Msg = nusk_ws_server::protocol::ServerMessage;

constexpr std::string_view kTarget = "nusk_kivo_lib";

using nusk_ws_server::rate_u32;

}  // namespace

bool virtual_device_stands_in(const nusk_audio_engine::stream::AudioStream& stream,
                              const nusk_core::audio_types::StreamConfig& wanted) {
  namespace hal = nusk_platform::audio;
  const auto by_default_on_virtual = [](hal::DeviceId dev, const std::optional<uint32_t>& configured) {
    return !configured && !hal::is_real_device(dev);
  };
  // Real devices seen: an engine ran on one, or a sound server did not answer (as one still
  // removing a killed program's clients does when the program starts again).
  return hal::real_devices_seen() && (by_default_on_virtual(stream.output_device, wanted.output_device_id) ||
                                      by_default_on_virtual(stream.input_device, wanted.input_device_id));
}

AudioLoop::AudioLoop(std::unique_ptr<nusk_ws_server::NuskServer> server, kit::Receiver<RestartRequest> restart_rx,
                     kit::Receiver<PreloadRequest> preload_rx, SharedState state)
    : server_(std::move(server)),
      restart_rx_(std::move(restart_rx)),
      preload_rx_(std::move(preload_rx)),
      state_(std::move(state)) {
  stream_ = std::move(server_->stream);
  records_.reserve(1024);
  // Nothing else uses the state yet.
  running_rate_ = state_->engine.lock_blocking()->sample_rate;
}

void AudioLoop::release_stream() {
  if (stream_) {
    stream_->running->store(false);
    stream_.reset();
  }
  server_->stream.reset();
  server_->click.reset();
}

kit::Task<void> AudioLoop::run_without_engine(std::string error) {
  nusk_ws_server::ShowStop how;
  how.engine_alive = false;
  how.error = std::move(error);
  how.release_stream = [this] { release_stream(); };
  co_await nusk_ws_server::stop_show(*state_, std::move(how));
  was_playing_ = false;
  was_recording_ = false;
}

kit::Task<void> AudioLoop::stop_show_for_exit() {
  nusk_ws_server::ShowStop how;
  std::string why;
  how.engine_alive = stream_ && !stream_->lost(why);
  how.release_stream = [this] { release_stream(); };
  co_await nusk_ws_server::stop_show(*state_, std::move(how));
  was_playing_ = false;
  was_recording_ = false;
}

kit::Task<void> AudioLoop::tick() {
  ServerState& st = *state_;
  // A device that stopped serving the stream.
  std::string why;
  if (stream_ && stream_->lost(why)) {
    std::string error = nusk_ws_server::audio_device_lost(why);
    nusk_core::log(LogLevel::Error, kTarget, error);
    co_await run_without_engine(std::move(error));
  }
  // The meter records since the last tick, as one frame.
  records_.clear();
  if (stream_) {
    stream_->flush_diagnostics();
    nusk_audio_engine::stream::MeterData m;
    while (stream_->meter_consumer.pop(m)) records_.push_back(m);
  }
  if (!records_.empty()) (void)st.broadcast_tx.send(BroadcastMessage::binary(nusk_ws_server::write_meter_frame(records_)));

  // The engine's flags, position and song length, of one engine.
  std::shared_ptr<nusk_audio_engine::playback::PlaybackState> pb;
  std::shared_ptr<nusk_ws_server::RecordingState> rec;
  std::shared_ptr<nusk_ws_server::ControlPort> port;
  uint64_t length = 0, generation = 0, plays_announced = 0;
  uint32_t rate = 0;
  {
    auto e = co_await st.engine.lock();
    pb = e->playback;
    rec = e->recording;
    port = e->control;
    length = e->song_length_frames;
    rate = e->sample_rate;
    generation = e->generation;
    plays_announced = e->plays_announced;
  }
  // A Play, Stop, Record or Seek sent and not applied yet leaves the flags as they were before
  // it (a Stop and a Play sent one after the other: the flags may still show the stop): they are
  // judged for a change only once every such message sent so far is applied.
  bool settled = true;
  if (port) {
    uint64_t sent = 0;
    {
      auto producer = co_await port->producer.lock();
      sent = port->position_sent.seq;
    }
    settled = pb->applied_seq.load(std::memory_order_acquire) >= sent;
  }
  const bool playing = pb->playing.load(std::memory_order_relaxed);
  const bool recording = rec->active.load(std::memory_order_relaxed);
  const uint64_t position = pb->position.load(std::memory_order_relaxed);

  // While playing: the transport position.
  if (playing) {
    // The click runs on past the events it was built with while a song without an end plays.
    if (server_->click && server_->click->feed)
      nusk_ws_server::audio::extend_click(*server_->click->feed, server_->click->plan, position, length);
    // A song without a length still has a position.
    if (rate != 0) {
      const double rate_f = rate;
      auto tp = co_await nusk_ws_server::transport_position(st, static_cast<double>(position) / rate_f, length, rate);
      const bool preroll = pb->preroll.load(std::memory_order_relaxed);
      const uint64_t target = pb->preroll_target.load(std::memory_order_relaxed);
      tp.preroll = preroll;
      if (preroll) tp.preroll_target_secs = static_cast<double>(target) / rate_f;
      st.broadcast(Msg{std::move(tp)});
    }
  }

  // Playback stopped since the last tick: only the MIDI playback seen with it is stopped (a
  // play that came in between keeps its own).
  if (playing) midi_generation_ = co_await nusk_ws_server::midi_playback_generation(st);
  if (settled && was_playing_ && !playing) {
    {
      // Told under the engine's lock, as a Play is: a Play announced since the look above came
      // after this stop, and its announcement stays the clients' last word.
      auto e = co_await st.engine.lock();
      if (e->generation == generation && e->plays_announced == plays_announced)
        st.broadcast(Msg{Msg::TransportStateChanged{false}});
    }
    co_await nusk_ws_server::stop_midi_playback(st, midi_generation_);
  }

  // The engine ended the recording: the writer is waited for with the stop's bound.
  if (settled && was_recording_ && !recording) {
    std::optional<nusk_ws_server::RunningTake> take = co_await nusk_ws_server::take_writer(st);
    if (take) {
      st.broadcast(Msg{Msg::RecordingStateChanged{false}});
      if (auto finished = co_await nusk_ws_server::finish_writer(st, std::move(*take))) {
        nusk_ws_server::TakeEnding ending;
        ending.target = kTarget;
        ending.completed = "Recording auto-stopped, files";
        co_await nusk_ws_server::announce_take(st, std::move(*finished), ending);
      }
    }
  } else if (!recording) {
    // A writer that outlasted its bound is collected once it has finished.
    co_await nusk_ws_server::collect_finished_recording(st);
  }

  // What this tick saw, for the next one to compare with (unsettled flags are not a change).
  if (settled) {
    was_playing_ = playing;
    was_recording_ = recording;
  }
  records_.clear();
}

kit::Task<void> AudioLoop::await_preloaded_files(const RestartRequest& request, const std::string& song_name) {
  if (!preload_decoding_) co_return;
  std::vector<std::string> paths;
  for (const auto& t : request.config.file_tracks)
    if (!t.file_path.empty())
      paths.push_back(nusk_core::paths::path_text(nusk_core::paths::resolve_song_path(song_name, t.file_path)));
  const auto needed = [&] {
    if (!preload_decoding_) return false;
    for (const auto& p : paths)
      if (preload_decoding_->pending(p)) return true;
    return false;
  };
  // The preload's own pool threads finish the file; looked at again every few milliseconds.
  while (needed()) co_await kit::sleep_for(kit::steady_clock(), std::chrono::milliseconds(5));
  if (preload_decoding_) (void)preload_decoding_->store_finished(server_->cache);
}

kit::Task<void> AudioLoop::handle_restart_request(RestartRequest request) {
  ServerState& st = *state_;
  nusk_core::log(LogLevel::Info, kTarget, "Audio restart requested, applying new config");
  // The old engine's handles go first, until the new ones are in: a Play or Record meanwhile is
  // refused rather than sent to an engine that never applies it. A running take is ended through
  // the old engine, which still runs (its files complete, its last block in them); the transport
  // it may have played (or been announced to play) has stopped, is announced stopped before the new
  // engine comes, and its MIDI is silenced. Then the stream goes.
  {
    nusk_ws_server::ShowStop how;
    std::string why;
    how.engine_alive = stream_ && !stream_->lost(why);
    how.rebuild = true;
    how.was_playing = was_playing_;
    how.release_stream = [this] { release_stream(); };
    co_await nusk_ws_server::stop_show(st, std::move(how));
  }
  was_playing_ = false;
  was_recording_ = false;
  std::string song_name;
  if (request.song_name)
    song_name = *request.song_name;
  else
    song_name = co_await st.active_song_name();
  co_await await_preloaded_files(request, song_name);
  nusk_core::Result<nusk_ws_server::EngineHandles> handles = nusk_core::Error();
  {
    // Panic holds from the new engine's first cycle; one that comes after this look reaches the
    // engine first thing at its installation.
    const bool panic = st.panic_active.load(std::memory_order_relaxed);
    auto map = co_await st.tempo_map.read();
    handles = server_->restart_audio(request.config, song_name, *map, panic);
  }
  if (!handles.ok()) {
    std::string error = fmt::format("Failed to restart audio: {}", handles.error().to_string());
    nusk_core::log(LogLevel::Error, kTarget, error);
    if (request.reply) std::move(*request.reply).send(nusk_core::Error(error));
    co_await run_without_engine(std::move(error));
    co_return;
  }
  running_rate_ = rate_u32(handles->sample_rate);
  stream_ = std::move(server_->stream);

  // The virtual device stands in for no real device without saying so, and only until the next
  // settings or song: the engine is recorded as a stand-in, which every rebuild decision counts as
  // a change of stream.
  const bool stand_in = stream_ && virtual_device_stands_in(*stream_, request.config.stream_config);
  handles->build.stand_in = stand_in;
  (void)co_await nusk_ws_server::install_engine(st, std::move(*handles));
  if (stand_in) {
    const std::string text(kVirtualStandIn);
    nusk_core::log(LogLevel::Warn, kTarget, text);
    st.broadcast(Msg{Msg::Error{text}});
  }

  const auto [length, rate] =
      co_await st.engine.get([](const nusk_ws_server::RunningEngine& e) { return std::pair(e.song_length_frames, e.sample_rate); });
  if (rate != 0 && length != 0) {
    Msg::TransportPosition tp;
    tp.position_secs = 0;
    tp.duration_secs = static_cast<double>(length) / static_cast<double>(rate);
    st.broadcast(Msg{std::move(tp)});
  }
  if (request.reply) std::move(*request.reply).send(nusk_core::Status{});
  if (stream_)
    nusk_core::log(LogLevel::Info, kTarget, "Audio engine restarted successfully");
  else
    nusk_core::log(LogLevel::Error, kTarget, "Audio restart returned no stream");
}

kit::Task<void> AudioLoop::handle_preload(PreloadRequest request) {
  nusk_core::logf(LogLevel::Info, kTarget, "Preload requested for setlist '{}'", request.setlist_name);
  SharedState state = state_;
  // Decoded at the rate the engine runs at, which is what the next rebuild looks for.
  const uint32_t rate = stream_ && running_rate_ != 0 ? running_rate_ : request.sample_rate;
  preloading_ = true;
  // (Named first: a temporary built inside the co_await expression would be destroyed twice.)
  BroadcastCallback progress = [state](const Msg& m) { state->broadcast(m); };
  nusk_ws_server::SongPaths known = co_await state->song_index.get(&nusk_ws_server::SongIndex::song_paths);
  auto preload = preload_setlist(request.setlist_name, rate, server_->cache, std::move(progress), std::move(known),
                                 &preload_decoding_);
  co_await std::move(preload);
  preload_decoding_.reset();
  preloading_ = false;
  std::move(request.reply).send(kit::Unit{});
}

kit::Task<void> AudioLoop::run() {
  auto ex = co_await asio::this_coro::executor;
  // One wake-up for every source: a request sent on either channel rings it, and so does the end
  // of a preload; otherwise the loop sleeps until the next tick is due.
  auto bell = std::make_shared<kit::Doorbell>(ex);
  const std::weak_ptr<kit::Doorbell> weak_bell = bell;
  const auto ring = [weak_bell] {
    if (auto b = weak_bell.lock()) b->ring();
  };
  restart_rx_.on_send(ring);
  preload_rx_.on_send(ring);

  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    // Restart requests come first: a settings change or a song load waits on each one.
    if (auto restart = restart_rx_.try_recv()) {
      co_await handle_restart_request(std::move(*restart));
      continue;
    }
    // Then the tick; being periodic, it leaves room for what follows it.
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick += kTickPeriod;
      co_await tick();
      continue;
    }
    // Then a preload, once the one before it has ended. It runs beside the loop's passes; the
    // loop looks at its requests again once it is over.
    if (!preloading_) {
      if (auto preload = preload_rx_.try_recv()) {
        preloading_ = true;
        asio::co_spawn(
            ex,
            [this, bell, p = std::move(*preload)]() mutable -> kit::Task<void> {
              co_await handle_preload(std::move(p));
              bell->ring();
            },
            asio::detached);
        continue;
      }
    }
    co_await bell->wait_until(next_tick);
  }
}

namespace {

// The loop the process runs, for its exit.
struct RunningLoop {
  std::mutex mu;
  std::weak_ptr<AudioLoop> loop;
  std::optional<asio::io_context::executor_type> executor;
};
RunningLoop& running_loop() {
  static auto* r = new RunningLoop();  // lives until the process ends
  return *r;
}

}  // namespace

bool stop_show_on_loop_for_exit(std::chrono::milliseconds bound) {
  std::shared_ptr<AudioLoop> loop;
  std::optional<asio::io_context::executor_type> ex;
  {
    RunningLoop& r = running_loop();
    std::lock_guard lock(r.mu);
    loop = r.loop.lock();
    ex = r.executor;
  }
  if (!loop || !ex) return false;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  asio::co_spawn(
      *ex,
      [loop, done]() -> kit::Task<void> {
        co_await loop->stop_show_for_exit();
        done->set_value();
      },
      asio::detached);
  return finished.wait_for(bound) == std::future_status::ready;
}

void audio_management_thread(std::unique_ptr<nusk_ws_server::NuskServer> server,
                             kit::Receiver<RestartRequest> restart_rx, kit::Receiver<PreloadRequest> preload_rx,
                             SharedState state) {
  asio::io_context io(1);
  auto loop = std::make_shared<AudioLoop>(std::move(server), std::move(restart_rx), std::move(preload_rx),
                                          std::move(state));
  {
    RunningLoop& r = running_loop();
    std::lock_guard lock(r.mu);
    r.loop = loop;
    r.executor = io.get_executor();
  }
  asio::co_spawn(io, [loop]() -> kit::Task<void> { co_await loop->run(); }, asio::detached);
  io.run();
}

}  // namespace nusk_kivo_lib
