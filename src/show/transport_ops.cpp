// Recording start and stop, and MIDI playback start, stop and seek, on the shared server state.
#include "show/transport_ops.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/json/number.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/recording_paths.hpp"
#include "show/midi/midi_playback.hpp"
#include "show/nusk_server.hpp"

namespace nusk_ws_server {

namespace fs = std::filesystem;
using nusk_audio_engine::playback::next_start_id;
using nusk_audio_engine::playback::StartId;
using nusk_audio_engine::stream::CountIn;
using nusk_core::LogLevel;
using nusk_core::logf;

namespace {

constexpr std::string_view kTarget = "nusk_ws_server::handlers";

// Waits at most `bound` on the state's clock for the writer to end, then takes its result.
kit::Task<std::optional<WriterResult>> wait_writer(ServerState& state, RecordingWriterHandle& handle,
                                                   kit::Clock::duration bound) {
  auto [tx, rx] = kit::signal();
  auto sender = std::make_shared<std::optional<kit::SignalSender>>(std::move(tx));
  auto sender_m = std::make_shared<std::mutex>();
  handle.on_finished([sender, sender_m] {
    std::lock_guard l(*sender_m);
    if (*sender) std::move(**sender).send(kit::Unit{});
    sender->reset();
  });
  if (!handle.finished()) co_await rx.wait_for(*state.clock, bound);
  co_return handle.try_take();
}

// The seconds `frames` last at `rate`, as the take's reports show them.
std::string seconds_text(uint64_t frames, uint32_t rate) {
  const double secs = rate == 0 ? 0.0 : static_cast<double>(frames) / rate;
  return fmt::format("{:.2f} s", secs);
}

// Logs and announces what the take lost for want of free blocks (the files the writer gave up
// on were announced as it gave up on them).
void report_take(ServerState& state, const WriterResult& r) {
  if (r.dropped_frames > 0) {
    const std::string text = fmt::format("Recording lost {} of audio ({} frames): the recording writer fell behind",
                                         seconds_text(r.dropped_frames, r.sample_rate), r.dropped_frames);
    logf(LogLevel::Error, kTarget, "{}", text);
    state.broadcast(ServerMessage{ServerMessage::Error{text}});
  }
}

// Gives a take's recording rings back to the engine they came from; dropped when another engine
// runs now (or the engine already has a pair).
kit::Task<void> return_rings(ServerState& state, WriterRingPair rings, uint64_t generation) {
  auto e = co_await state.engine.lock();
  if (e->generation == generation && !e->writer_ring) e->writer_ring = std::move(rings);
}

// Stops the take, if one runs, and announces it as a stop does.
kit::Task<void> complete_stop(ServerState& state, std::optional<RunningTake> take) {
  if (!take) co_return;
  auto finished = co_await finish_writer(state, std::move(*take));
  if (finished) co_await announce_take(state, std::move(*finished));
}

// What became of a take whose writer has ended.
enum class TakeOutcome { Completed, NothingKept, WentWithItsSong, CutOffEmpty };

// The folders made for a take that leaves nothing in them go, deepest first, those still empty
// only; the take's own folder wherever a rename has moved it. Blocking.
void remove_made_folders(const std::vector<fs::path>& made, const nusk_core::songs::RecordingsFolder* folder) {
  std::error_code ignored;
  for (const auto& p : made) fs::remove(folder && p == folder->opened_path() ? folder->path_now() : p, ignored);
}

}  // namespace

std::function<void(const FailedFile&)> failed_file_announcer(ServerState& state, uint32_t rate) {
  return [tx = state.broadcast_tx, rate](const FailedFile& f) {
    std::string text = f.kept ? fmt::format("Recording of {} was cut short after {}: {}", f.file,
                                            seconds_text(f.frames_kept, rate), f.error)
                              : fmt::format("Recording of {} failed: {}; nothing was kept", f.file, f.error);
    ServerState::broadcast_on(tx, ServerMessage{ServerMessage::Error{std::move(text)}});
  };
}

std::string quoted_path_list(const std::vector<std::string>& files) {
  std::string out = "[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) out += ", ";
    nusk_core::json::append_string(out, files[i]);
  }
  out += ']';
  return out;
}

kit::Task<std::optional<RunningTake>> take_writer(ServerState& state) {
  auto g = co_await state.writer_handle.lock();
  std::optional<RunningTake> take = std::move(*g);
  g->reset();
  if (take && !take->valid()) take.reset();
  co_return take;
}

kit::Task<std::optional<FinishedTake>> finish_writer(ServerState& state, RunningTake take,
                                                     kit::Clock::duration first_bound) {
  std::optional<WriterResult> result = co_await wait_writer(state, take.writer, first_bound);
  if (!result) {
    // The engine has not ended the recording (a lost StopRecording, a stalled or vanished engine):
    // end it through the flag this writer watches, so it drains the ring and finalises its files.
    if (take.state) take.state->active.store(false, std::memory_order_release);
    result = co_await wait_writer(state, take.writer, kWriterStopBound);
  }
  if (!result) {
    logf(LogLevel::Error, kTarget, "Writer thread failed: {}",
         fmt::format("the writer did not finish within {} s",
                     std::chrono::duration_cast<std::chrono::seconds>(first_bound + kWriterStopBound).count()));
    // Told to finish (its flag is clear): kept for a later collection, which returns the files
    // and the ring once it has ended.
    auto g = co_await state.writer_handle.lock();
    if (!*g) *g = std::move(take);
    co_return std::nullopt;
  }
  co_await return_rings(state, std::move(result->rings), take.generation);
  report_take(state, *result);
  co_return FinishedTake{std::move(result->files), std::move(result->paths), result->frames, std::move(result->folder),
                        std::move(take.made_folders)};
}

namespace {

// Decides and tells what a take came to, under the song-index lock `index` holds (see
// announce_take); the lock goes when this ends.
kit::Task<void> announce_held(ServerState& state, [[maybe_unused]] kit::Mutex<SongIndex>::Guard index,
                              FinishedTake take, TakeEnding how) {
  const TakeOutcome outcome = co_await kit::run_blocking([&] {
    // A take whose folder has left the songs folder went with its deleted song: its folders are
    // the deletion's to remove (a folder of the same name there now is another song's).
    const bool in_song_folder = !take.folder || take.folder->in_song_folder_now();
    if (take.files.empty()) {
      if (in_song_folder) remove_made_folders(take.made_folders, take.folder.get());
      return TakeOutcome::NothingKept;
    }
    if (!in_song_folder) return TakeOutcome::WentWithItsSong;
    // Where the files are now: a rename since the writer ended has moved them.
    if (take.folder) {
      for (size_t i = 0; i < take.paths.size() && i < take.files.size(); ++i) {
        take.paths[i] = take.folder->now(take.paths[i]);
        take.files[i] = nusk_core::paths::log_path(take.paths[i]);
      }
    }
    if (how.cut_off && take.frames == 0) {
      std::error_code ignored;
      for (const auto& p : take.paths) fs::remove(p, ignored);
      // No folder stays made for nothing ("My Song" without a song file or a take).
      remove_made_folders(take.made_folders, take.folder.get());
      return TakeOutcome::CutOffEmpty;
    }
    return TakeOutcome::Completed;
  });
  switch (outcome) {
    case TakeOutcome::NothingKept:
      // The Error of each failed file said why; nothing more is told.
      logf(LogLevel::Warn, how.target, "No file of the take was kept: the take is not announced");
      break;
    case TakeOutcome::WentWithItsSong:
      logf(LogLevel::Warn, how.target, "{}: {}", kTakeWentWithDeletedSong, quoted_path_list(take.files));
      state.broadcast(ServerMessage{ServerMessage::Error{std::string(kTakeWentWithDeletedSong)}});
      break;
    case TakeOutcome::CutOffEmpty:
      // A Record that came just before a rebuild or a fault, or a take still in its count-in.
      logf(LogLevel::Warn, how.target, "{}: {}", *how.cut_off, quoted_path_list(take.files));
      state.broadcast(ServerMessage{ServerMessage::Error{std::string(*how.cut_off)}});
      break;
    case TakeOutcome::Completed:
      logf(LogLevel::Info, how.target, "{}: {}", how.completed, quoted_path_list(take.files));
      state.broadcast(ServerMessage{ServerMessage::RecordingCompleted{std::move(take.files)}});
      break;
  }
  if (how.then_error) state.broadcast(ServerMessage{ServerMessage::Error{std::move(*how.then_error)}});
}

// The announcement of a take whose caller found the song-index lock held: it waits for the lock
// in the lock's queue.
kit::Task<void> announce_when_free(ServerState& state, FinishedTake take, TakeEnding how) {
  auto index = co_await state.song_index.lock();
  co_await announce_held(state, std::move(index), std::move(take), std::move(how));
}

}  // namespace

kit::Task<void> announce_take(ServerState& state, FinishedTake take, TakeEnding how) {
  if (auto index = state.song_index.try_lock()) {
    co_await announce_held(state, std::move(*index), std::move(take), std::move(how));
    co_return;
  }
  // Held (a library change runs): a task of its own waits for it. Started from the caller's
  // thread it queues for the lock before this returns, so what waits for the lock after this
  // (the place of the next take, the next take's announcement) comes after it.
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, announce_when_free(state, std::move(take), std::move(how)), boost::asio::detached);
}

namespace {

// The folder and the file names of a take, or why there are none.
struct TakePlace {
  std::shared_ptr<const nusk_core::songs::RecordingsFolder> folder;
  std::vector<fs::path> paths;
  std::vector<fs::path> made;  // folders made for the take, deepest first
  std::optional<nusk_core::Error> error;
};

// Where the take goes, chosen under the song-index lock, the lock a rename holds while it moves
// the song's folder and puts the new name in the index: the song active now, by the name whose
// folder the disk has now. Its recordings folder is made (never the song's folder itself: a song
// renamed or deleted meanwhile is never given its old folder again) and held open, so the files
// the writer makes later go into it wherever a later rename moves it. With no active song, the
// default song's folder is made as needed.
kit::Task<TakePlace> place_take(ServerState& state, const ServerConfig& cfg) {
  namespace songs = nusk_core::songs;
  auto index = co_await state.song_index.lock();
  const std::optional<ActiveSong> active = index->active_song();
  co_return co_await kit::run_blocking([&] {
    TakePlace place;
    const std::string name = active ? active->name : std::string(kDefaultSongName);
    nusk_core::Result<songs::RecordingsFolder> folder = nusk_core::Error("");
    if (active) {
      bool made = false;
      folder = songs::RecordingsFolder::in_song_folder(nusk_core::paths::song_dir(name), made);
      if (made) place.made.push_back(folder->opened_path());
    } else {
      folder = songs::RecordingsFolder::with_parents(nusk_core::paths::song_recordings_dir(name), place.made);
    }
    if (!folder) {
      place.error = folder.take_error();
      return place;
    }
    place.folder = std::make_shared<const songs::RecordingsFolder>(std::move(*folder));
    place.paths = songs::generate_recording_paths(name, cfg.channel_names, cfg.multitrack_recording,
                                                  cfg.recording_format);
    return place;
  });
}

}  // namespace

kit::Task<nusk_core::Result<PreparedTake>> prepare_recording(ServerState& state) {
  // A writer left from an earlier take: collected when it has finished; while it still runs, a
  // running take makes this start a no-op, a take that has ended leaves no ring for a new one.
  bool writer_done = false, writer_running = false;
  std::shared_ptr<RecordingState> running_state;
  {
    auto g = co_await state.writer_handle.lock();
    if (*g && (*g)->valid()) {
      ((*g)->writer.finished() ? writer_done : writer_running) = true;
      running_state = (*g)->state;
    }
  }
  if (writer_done) co_await collect_finished_recording(state);
  if (writer_running) {
    logf(LogLevel::Error, kTarget, "{}", kNoWriterRing);
    if (running_state && running_state->active.load(std::memory_order_relaxed)) {
      PreparedTake running;
      running.already_running = true;
      co_return running;
    }
    co_return nusk_core::Error(std::string(kNoWriterRing));
  }

  // The settings, copied once.
  const ServerConfig cfg = co_await state.config.get();
  const bool multitrack = cfg.multitrack_recording;
  const std::string format = cfg.recording_format;

  // The inputs recorded and the width of a block.
  const size_t n = cfg.channel_names.size();
  std::vector<uint64_t> selected;
  size_t mono_count = 0;
  if (multitrack) {
    for (uint64_t i = 0; i < n; ++i) selected.push_back(i);
    mono_count = n;
  } else {
    selected = {0, 1};
  }
  const size_t block_channels = multitrack ? n + 2 : 2;

  // The ring, with the recording state and the rate of the same engine, is taken before the
  // recording state is touched: a start without a ring must not change the layout of a recording
  // that is running. The take is stamped with the rate the engine runs at, whatever the settings
  // say.
  PreparedTake take;
  std::shared_ptr<RecordingState> rec;
  uint32_t rate = 0;
  bool engine_runs = false;
  {
    auto e = co_await state.engine.lock();
    engine_runs = e->running();
    if (engine_runs && e->writer_ring) {
      take.job.rings = std::move(*e->writer_ring);
      e->writer_ring.reset();
      take.generation = e->generation;
      rec = e->recording;
      rate = e->sample_rate;
    }
  }
  if (!rec) {
    const std::string_view why = engine_runs ? kNoWriterRing : kCannotRecordNoEngine;
    logf(LogLevel::Error, kTarget, "{}", why);
    co_return nusk_core::Error(std::string(why));
  }

  // The recordings folder and the file names, once the take has its ring: a Record refused for
  // want of one leaves no folder behind. The folders made for it are noted, so a take the engine
  // then does not start takes them away again.
  TakePlace place = co_await place_take(state, cfg);
  if (place.error) {
    const std::string text = fmt::format("Failed to create recordings directory: {}", place.error->message);
    logf(LogLevel::Error, kTarget, "{}", text);
    co_await return_rings(state, std::move(take.job.rings), take.generation);
    co_return nusk_core::Error(text);
  }
  take.made_folders = std::move(place.made);
  const std::vector<fs::path>& paths = place.paths;
  // Two seconds of blocks at the rate the stream runs at (allocated off the audio thread); blocks
  // an earlier take's engine filled after its writer ended go back unread, so this take starts
  // with its own frames.
  WriterRingPair* pair = &take.job.rings;
  co_await kit::run_blocking([pair, rate] {
    pair->reserve_seconds(rate);
    pair->discard_filled();
  });

  // What the render cycle records (the active flag follows with the Record message).
  rec->dropped_frames.store(0, std::memory_order_relaxed);
  rec->multitrack.store(multitrack, std::memory_order_relaxed);
  rec->set_selected_inputs(selected);

  // The writer's job; the writer starts once the engine has the Record message.
  take.job.paths = paths;
  take.job.folder = std::move(place.folder);
  take.job.format = format;
  take.job.state = rec;
  take.job.mono_count = mono_count;
  take.job.sample_rate = rate;
  take.job.file_failed = failed_file_announcer(state, rate);
  take.multitrack = multitrack;
  take.block_channels = block_channels;
  take.files = paths.size();
  co_return take;
}

namespace {

// A prepared take that does not start: its ring goes back to its engine (dropped when that engine
// went), and the folders made for it go (those still empty; the take's own folder wherever a
// rename has moved it). No file was made.
kit::Task<void> undo_take(ServerState& state, PreparedTake& take) {
  co_await return_rings(state, std::move(take.job.rings), take.generation);
  std::vector<fs::path> made = std::move(take.made_folders);
  auto folder = std::move(take.job.folder);
  co_await kit::run_blocking([&made, &folder] { remove_made_folders(made, folder.get()); });
}

}  // namespace

kit::Task<nusk_core::Result<RecordBegin>> begin_recording_from(ServerState& state, PreparedTake& take,
                                                               CountIn count_in, StartId start_id,
                                                               std::optional<PositionSeen> seen) {
  if (take.already_running || take.started) co_return RecordBegin::Started;
  // The engine starts playing (with its count-in) and recording: the engine the rings came from,
  // or none; not one whose device is known gone.
  std::optional<std::string> lost = co_await state.device_loss();
  Delivery delivered = Delivery::NoEngine;
  if (!lost) {
    ControlMessage record{ControlMessage::Record{count_in, start_id}};
    SendOptions to_its_engine;
    to_its_engine.only_generation = take.generation;
    to_its_engine.position_seen = seen;
    delivered = co_await state.send_control(record, to_its_engine);
  }
  if (delivered == Delivery::Moved) co_return RecordBegin::Moved;
  std::string_view refused;
  if (lost) {
    refused = *lost;
  } else if (delivered != Delivery::Sent) {
    refused = delivered == Delivery::NoEngine ? kCannotRecordNoEngine : kControlRingFull;
  } else {
    // Registered in one step with the check that its engine is still the state's: an engine taken
    // away before this finds no take to end, and the take does not start; one taken away after it
    // finds the take and ends it.
    auto g = co_await state.writer_handle.lock();
    bool current = false;
    {
      auto e = co_await state.engine.lock();
      current = e->generation == take.generation;
    }
    if (current) {
      // The engine sets the active flag as it applies the message; set here too, so the writer
      // does not end at once when it looks before the engine's next cycle.
      if (take.job.state) take.job.state->active.store(true, std::memory_order_relaxed);
      take.started = true;
      RunningTake running;
      running.state = take.job.state;
      running.generation = take.generation;
      running.made_folders = std::move(take.made_folders);
      running.writer = start_recording_writer(std::move(take.job));
      *g = std::move(running);
      // Announced with the registration: a stop that takes the take afterwards announces after it.
      state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{true}});
      state.broadcast(ServerMessage{ServerMessage::RecordingStateChanged{true}});
    } else {
      refused = kCannotRecordNoEngine;
    }
  }
  if (!refused.empty()) {
    co_await undo_take(state, take);
    logf(LogLevel::Error, kTarget, "{}", refused);
    co_return nusk_core::Error(std::string(refused));
  }
  logf(LogLevel::Info, kTarget, "Recording started: {} mode, {} channels, {} files",
       take.multitrack ? "multitrack" : "stereo", take.block_channels, take.files);
  co_return RecordBegin::Started;
}

kit::Task<nusk_core::Status> begin_recording(ServerState& state, PreparedTake& take, CountIn count_in,
                                             StartId start_id) {
  auto begun = co_await begin_recording_from(state, take, count_in, start_id, std::nullopt);
  if (!begun.ok()) co_return begun.take_error();
  co_return nusk_core::Status{};
}

kit::Task<nusk_core::Status> start_recording(ServerState& state, CountIn count_in) {
  auto take = co_await prepare_recording(state);
  if (!take.ok()) co_return take.take_error();
  co_return co_await begin_recording(state, *take, count_in, next_start_id());
}

kit::Task<nusk_core::Status> stop_recording(ServerState& state) {
  ControlMessage stop{ControlMessage::StopRecording{}};
  const Delivery delivered = co_await state.send_control(stop);
  if (delivered == Delivery::RingFull) co_return nusk_core::Error(std::string(kControlRingFull));
  std::optional<RunningTake> take = co_await take_writer(state);
  // No engine to apply the stop: the take ends through its writer's flag.
  if (delivered == Delivery::NoEngine && take && take->state)
    take->state->active.store(false, std::memory_order_release);
  state.broadcast(ServerMessage{ServerMessage::TransportStateChanged{false}});
  state.broadcast(ServerMessage{ServerMessage::RecordingStateChanged{false}});
  co_await complete_stop(state, std::move(take));
  co_return nusk_core::Status{};
}

kit::Task<void> collect_finished_recording(ServerState& state) {
  std::optional<RunningTake> take;
  {
    auto g = co_await state.writer_handle.lock();
    if (*g && (*g)->valid() && (*g)->writer.finished()) {
      take = std::move(*g);
      g->reset();
    }
  }
  co_await complete_stop(state, std::move(take));
}

// ---- MIDI playback ----

namespace {
std::atomic<uint64_t> g_midi_generations{0};

// Signals the running playback to stop (its sender is used up).
kit::Task<void> signal_midi_stop(ServerState& state) {
  auto g = co_await state.midi_stop_tx.lock();
  if (*g) std::move(**g).send(kit::Unit{});
  g->reset();
}

// Waits for a playback thread, at most kMidiStopBound.
kit::Task<void> join_midi(ServerState& state, MidiPlaybackHandle handle) {
  auto r = co_await handle.join.join_for(*state.clock, kMidiStopBound);
  if (r.status == decltype(r)::Status::TimedOut)
    logf(LogLevel::Warn, kMidiLogTarget, "MIDI playback thread did not end within {} s", kMidiStopBound.count());
}
}  // namespace

kit::Task<void> prepare_midi_playback(ServerState& state, MidiStart start,
                                      std::optional<PreparedMidiPlayback>& prepared) {
  prepared.reset();
  // A playback still running stops first.
  co_await stop_midi_playback(state);

  // The tracks to play and the engine's position they follow; nothing to play without tracks.
  MidiPlaybackJob job{.start_frames = start.frames, .start_id = start.id, .panic = state.panic_flag};
  {
    auto tracks = co_await state.midi_tracks.lock();
    if (tracks->empty()) co_return;
    {
      auto e = co_await state.engine.lock();
      job.playback = e->playback;
      job.sample_rate = e->sample_rate;  // positions count at the running rate
    }
    job.tracks = *tracks;
  }
  if (!job.playback) job.playback = std::make_shared<PlaybackState>();
  // Opening outputs may wait for the MIDI system: on the blocking pool.
  co_await kit::run_blocking([&] { prepared.emplace(std::move(job)); });
}

kit::Task<uint64_t> launch_midi_playback(ServerState& state, std::optional<PreparedMidiPlayback>& prepared) {
  if (!prepared) co_return 0;
  // Before anything waits: the start's events leave with the engine's start.
  prepared->send_start_events();

  // The stop signal of the new playback; a sender already stored is dropped, which its thread
  // takes as a stop.
  auto [tx, rx] = kit::signal();
  auto stop_rx = std::make_shared<kit::SignalReceiver>(std::move(rx));
  prepared->set_stop_check([stop_rx] {
    return stop_rx->try_recv().status != kit::SignalReceiver::Status::TimedOut;
  });
  co_await state.midi_stop_tx.set(std::move(tx));

  // The playback runs on the blocking pool; a handle already stored is dropped without waiting.
  const uint64_t generation = g_midi_generations.fetch_add(1, std::memory_order_relaxed) + 1;
  auto join = kit::spawn_blocking([p = std::move(*prepared)]() mutable { std::move(p).run(); });
  prepared.reset();
  MidiPlaybackHandle handle{std::move(join), generation};
  co_await state.midi_handle.set(std::move(handle));

  logf(LogLevel::Info, kTarget, "MIDI playback started");
  co_return generation;
}

kit::Task<void> start_midi_playback(ServerState& state, MidiStart start) {
  std::optional<PreparedMidiPlayback> prepared;
  co_await prepare_midi_playback(state, start, prepared);
  (void)co_await launch_midi_playback(state, prepared);
}

kit::Task<void> stop_midi_playback(ServerState& state) {
  co_await signal_midi_stop(state);
  // Held while the thread ends, so a concurrent start or stop waits for it (bounded).
  auto g = co_await state.midi_handle.lock();
  if (*g) {
    auto handle = std::move(**g);
    g->reset();
    co_await join_midi(state, std::move(handle));
  }
}

kit::Task<void> stop_midi_playback(ServerState& state, uint64_t generation) {
  auto g = co_await state.midi_handle.lock();
  if (!*g || (*g)->generation != generation) co_return;
  co_await signal_midi_stop(state);
  auto handle = std::move(**g);
  g->reset();
  co_await join_midi(state, std::move(handle));
}

kit::Task<uint64_t> midi_playback_generation(ServerState& state) {
  auto g = co_await state.midi_handle.lock();
  co_return *g ? (*g)->generation : 0;
}

kit::Task<Delivery> seek_midi_playback(ServerState& state, uint64_t frames) {
  ControlMessage seek{ControlMessage::Seek{frames}};
  co_return co_await state.send_control(seek);
}

}  // namespace nusk_ws_server
