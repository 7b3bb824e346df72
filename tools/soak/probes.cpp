// Operations where a command meets another one or a stall, each run with the devices paused (the
// quiesce lock held whole) so that what it checks is its own doing: Panic followed by a load or a
// settings post and Play (invariant 3: with panic on every output is silent), a Record sent a few
// milliseconds from a settings post (invariant 4: no empty take announced, no MIDI note left
// sounding), fast mix moves from several screens while the JACK server stalls (invariant 1: the
// state answers within 1 s), Play sent right after a Seek (invariant 3: the transport and the
// sound count in to the sought place), and a Panic pressed during a stall amid fast mix moves
// (invariant 3: it is taken, and every output is silent once the server runs again), and the
// active song deleted during a take (invariant 4: a take that went with its song is never
// announced).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include "core/json/json.hpp"
#include "core/library_json.hpp"
#include "core/songs.hpp"
#include "core/types.hpp"
#include "jack_server.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

constexpr float kSilence = 1e-4f;          // an output peak below this is silence
constexpr double kStallSecs = 2.0;         // below the 3 s after which the stream counts as lost
// The Panic probe's stall, and the latest moment in it for the Panic, which comes as soon as a
// fader move is refused (the moves have filled the control queue up to the places kept for Panic
// for a second).
constexpr double kPanicStallSecs = 2.6;
constexpr double kPanicLatestSecs = 2.2;

// Moves faders on `screens` until `moving` goes false: each screen its own channel and bus in turn,
// `every` apart.
std::vector<std::thread> move_faders(std::vector<std::unique_ptr<WsClient>>& screens, const MixerState& mix,
                                     std::atomic<bool>& moving, std::chrono::milliseconds every) {
  std::vector<std::thread> movers;
  for (size_t s = 0; s < screens.size(); ++s)
    movers.emplace_back([&screens, &mix, &moving, s, every] {
      uint64_t n = 0;
      while (moving.load()) {
        const auto& ch = mix.channels[(n + s) % mix.channels.size()];
        const uint64_t bus = (n / mix.channels.size()) % mix.buses.size();
        screens[s]->send(fmt::format(R"({{"type":"SetChannelVolume","channel_id":{},"bus_id":{},"volume":{:.3f}}})",
                                     ch.id, bus, 0.5 + 0.001 * static_cast<double>(n % 400)));
        ++n;
        std::this_thread::sleep_for(every);
      }
    });
  return movers;
}

}  // namespace

double count_in_secs(const nusk_core::types::ServerConfig& cfg) {
  if (!cfg.tempo_source) return 0;
  if (const auto* manual = cfg.tempo_source->manual())
    return manual->bpm > 0 && manual->time_sig_num != 0 ? 2.0 * manual->time_sig_num * 60.0 / manual->bpm : 0;
  return 4.0;
}

bool Run::audio_on_jack() const {
  return capture && capture->program_connected() && Clock::now() - capture->last_cycle() < std::chrono::seconds(1);
}

void Run::check_silence_in_panic(Clock::time_point from, Clock::time_point to, const std::string& after) {
  if (!audio_on_jack()) {
    log("panic check skipped: the program has no engine on the JACK server");
    return;
  }
  const auto wins = capture->windows(from, to);
  if (wins.size() < 3) return;
  ++checks_[3];
  log(fmt::format("check: panic is on, every output silent ({})", after));
  for (size_t ch = 0; ch < kCaptureChannels; ++ch) {
    float loudest = 0;
    for (const auto& w : wins) loudest = std::max(loudest, w.peak[ch]);
    if (loudest < kSilence) continue;
    add_break(3, Symptom::HeardDuringPanic,
              fmt::format("output {} peaks at {:.4f} while every client shows panic on, {}", ch, loudest, after));
    return;
  }
}

void Run::stop_and_end_take(WsClient& ws, double settle_secs) {
  rest("probe", request("POST", "/api/transport", R"({"action":"stop"})"), 10);
  ws.wait_for([](const View& v) { return !v.recording; }, 10);
  sleep_secs(settle_secs);
}

HttpResult Run::post_rebuilding_config(const std::string& who) {
  auto got = rest(who, request("GET", "/api/config"), 5);
  if (got.status != 200) return got;
  auto cfg = nusk_core::json::parse<nusk_core::types::ServerConfig>(got.body);
  if (!cfg.ok()) return got;
  cfg->stream_config.buffer_size = cfg->stream_config.buffer_size == kPeriod ? kPeriod / 2 : kPeriod;
  return rest(who, request("POST", "/api/config", nusk_core::json::to_string(*cfg)), 30);
}

void Run::probe(const std::string& kind) {
  std::unique_lock q(quiesce, std::defer_lock);
  if (!q.try_lock_for(std::chrono::seconds(20))) {
    log("probe " + kind + " skipped: the devices did not pause");
    return;
  }
  faults_done_.push_back({now_secs(), "probe " + kind});
  std::lock_guard show(show_ops);
  if (kind == "panic_rebuild") probe_panic_rebuild();
  if (kind == "record_at_rebuild") probe_record_at_rebuild();
  if (kind == "mix_during_stall") probe_mix_during_stall();
  if (kind == "seek_play") probe_seek_then_play();
  if (kind == "panic_stall") probe_panic_during_stall();
  if (kind == "delete_take") probe_delete_during_take();
  if (kind == "seek_race") probe_seek_race();
  if (kind == "second_copy") probe_second_copy();
  if (kind == "take_slow_delete") probe_take_end_in_slow_delete();
  if (kind == "panic_midi") probe_panic_midi();
  if (kind == "stall_listing") probe_stall_with_listings();
  if (kind == "stale_setlist" || kind == "stale_settings" || kind == "stale_setlist_copy") {
    Device d;
    d.name = "probe";
    d.rng.seed(rng_());
    if (kind == "stale_setlist") stale_setlist(d, true);
    if (kind == "stale_settings") stale_settings(d, true);
    if (kind == "stale_setlist_copy") stale_setlist_copy(d, true);
  }
}

// Panic, then a song load or a settings post (or Panic while a load runs), then Play: every output
// stays silent until ClearPanic.
void Run::probe_panic_rebuild() {
  WsClient ws(WsOptions{});
  if (!ws.wait_connected() || !ws.wait_for([](const View& v) { return v.mix.has_value(); }, 5)) return;
  // Another song than the active one: its own tracks make its load rebuild the engine.
  auto songs = model.songs();
  const auto active = active_song_id();
  std::erase_if(songs, [&](const SongModel& s) { return active && s.id == *active; });
  const int variant = static_cast<int>(rng_() % 3);
  const std::string song = songs.empty() ? std::string() : songs[rng_() % songs.size()].id;
  const double panic_delay = static_cast<double>(rng_() % 40) / 1000;
  const auto change = [&] {
    if (variant == 1 || song.empty()) return post_rebuilding_config("probe");
    auto loaded = rest("probe", request("POST", "/api/songs/" + song + "/load"), 30);
    note_song_load(song, loaded);
    return loaded;
  };
  const char* what[] = {"Panic before a song load", "Panic before a settings post", "Panic during a song load"};
  log(fmt::format("probe: {}, then Play", what[variant]));
  if (variant == 2) {
    std::thread load([&] { change(); });
    sleep_secs(panic_delay);
    ws.send(R"({"type":"Panic"})");
    load.join();
  } else {
    ws.send(R"({"type":"Panic"})");
    ws.wait_for([](const View& v) { return v.panic; }, 5);
    change();
  }
  const bool panic = ws.wait_for([](const View& v) { return v.panic; }, 5);
  const auto play = rest("probe", request("POST", "/api/transport", R"({"action":"play"})"), 5);
  sleep_secs(1.0);  // the rebuild's announcements and the engine's first cycles
  const auto from = Clock::now();
  sleep_secs(0.8);
  const auto to = Clock::now();
  if (!panic || !ws.view().panic)
    log("probe check skipped: panic did not hold on screen");
  else
    check_silence_in_panic(from, to, fmt::format("after {} and Play ({})", what[variant], play.status));
  ws.send(R"({"type":"ClearPanic"})");
  ws.wait_for([](const View& v) { return !v.panic; }, 5);
}

// A Record a few milliseconds before or after a settings post that rebuilds the engine: a take the
// rebuild ended holds audio or is not announced, and once the transport has stopped no MIDI note
// sounds.
void Run::probe_record_at_rebuild() {
  WsClient ws(WsOptions{});
  if (!ws.wait_connected() || !ws.wait_for([](const View& v) { return v.mix.has_value(); }, 5)) return;
  // From the song's start, so the take starts with no count-in.
  stop_and_end_take(ws, 0.3);
  rest("probe", request("POST", "/api/transport", R"({"action":"seek","position_secs":0})"), 5);
  const size_t announced_before = ws.view().completed_files.size();
  const size_t errors_before = ws.view().errors.size();
  const int gap_ms = static_cast<int>(rng_() % 25) - 12;  // the Record's lead (negative) or lag on the post
  log(fmt::format("probe: Record {} ms {} a settings post", std::abs(gap_ms), gap_ms < 0 ? "before" : "after"));
  const auto record = [&] { ws.send(R"({"type":"TransportRecord"})"); };
  if (gap_ms < 0) {
    record();
    sleep_secs(-gap_ms / 1000.0);
    post_rebuilding_config("probe");
  } else {
    std::thread post([&] { post_rebuilding_config("probe"); });
    sleep_secs(gap_ms / 1000.0);
    record();
    post.join();
  }
  sleep_secs(1.5);
  {
    const View v = ws.view();
    std::string errors;
    for (size_t i = errors_before; i < v.errors.size(); ++i) errors += " \"" + v.errors[i] + "\"";
    log(fmt::format("probe: after the Record and the post: {} take(s) announced, recording {}, errors:{}",
                    v.completed_files.size() - announced_before, v.recording, errors.empty() ? " none" : errors));
  }
  // What the rebuild ended (and what a Record after it started) settles: a take announced holds
  // audio, and with the transport stopped no note sounds.
  const auto check_notes = [&](const char* when) {
    if (!capture || ws.view().playing) return;
    for (int i = 0; i < 10 && capture->held_notes() > 0; ++i) sleep_secs(0.1);
    ++checks_[4];
    if (const size_t held = capture->held_notes(); held > 0)
      add_break(4, Symptom::NoteLeftOn,
                fmt::format("{} MIDI note(s) still sound {} (the screens show the transport stopped): {}", held,
                            when, capture->held_note_list()));
  };
  check_notes("after a Record met a settings post");
  stop_and_end_take(ws, 0.5);
  check_notes("after the Stop that followed");
  const auto files = ws.view().completed_files;
  for (size_t i = announced_before; i < files.size(); ++i) {
    announced_.push_back(files[i]);
    const std::string& shown = files[i];
    if (!shown.starts_with("~/NUSK/") || !shown.ends_with(".wav")) continue;
    const fs::path path = home / "NUSK" / shown.substr(7);
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;  // invariant 4's own check names it
    ++checks_[4];
    if (read_wav(path).data == 0)
      add_break(4, Symptom::EmptyTakeAnnounced,
                fmt::format("{} was announced with RecordingCompleted and holds no audio (a Record {} ms {} a "
                            "settings post)",
                            shown, std::abs(gap_ms), gap_ms < 0 ? "before" : "after"));
  }
}

// Three screens move faders fast while the JACK server stalls (the engine's control ring fills):
// the state and a new connection's first message still come within 1 s.
void Run::probe_mix_during_stall() {
  if (!jack_) return;
  std::vector<std::unique_ptr<WsClient>> screens;
  for (int i = 0; i < 3; ++i) {
    auto ws = std::make_unique<WsClient>(WsOptions{});
    if (!ws->wait_connected() || !ws->wait_for([](const View& v) { return v.mix.has_value(); }, 5)) return;
    screens.push_back(std::move(ws));
  }
  const auto mix = screens[0]->view().mix;
  if (!mix || mix->channels.empty() || mix->buses.empty()) return;
  size_t span_index = 0;
  {
    std::lock_guard lock(mu_);
    spans_.push_back({Clock::now(), {}, "stall"});
    span_index = spans_.size() - 1;
  }
  log(fmt::format("probe: SIGSTOP jackd for {:.1f} s while three screens move faders", kStallSecs));
  jack_->pause();
  std::atomic<bool> moving{true};
  auto movers = move_faders(screens, *mix, moving, std::chrono::milliseconds(3));
  const auto until = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(kStallSecs * 1000));
  bool new_screen_checked = false;
  while (Clock::now() < until) {
    HttpRequest get = request("GET", "/api/state");
    get.timeout_secs = 10;
    const auto r = http_request(get);
    ++checks_[1];
    if (!r.answered())
      add_break(1, Symptom::NoAnswer, "GET /api/state during fast mix moves in a stall: " + r.error);
    else if (r.secs > kStateBound)
      add_break(1, Symptom::NoAnswer,
                fmt::format("GET /api/state answered after {:.2f} s during fast mix moves in a stall", r.secs));
    if (!new_screen_checked && Clock::now() + std::chrono::milliseconds(1200) < until) {
      new_screen_checked = true;
      const auto from = Clock::now();
      WsClient fresh(WsOptions{});
      const bool first = fresh.wait_connected() && fresh.wait_for([](const View& v) { return v.texts > 0; }, 5);
      const double secs = std::chrono::duration<double>(Clock::now() - from).count();
      ++checks_[1];
      if (!first || secs > kStateBound)
        add_break(1, Symptom::NoAnswer,
                  fmt::format("a new connection's first message came {} during fast mix moves in a stall",
                              first ? fmt::format("after {:.2f} s", secs) : std::string("never")));
    }
    sleep_secs(0.1);
  }
  moving.store(false);
  for (auto& t : movers) t.join();
  jack_->resume();
  log("probe: SIGCONT jackd");
  {
    std::lock_guard lock(mu_);
    spans_[span_index].to = Clock::now();
  }
  sleep_secs(1.5);  // the moves held back by the stall go through or are refused
}

// Seek near the end of the active song, then Play at once: over one WebSocket (both frames sent
// together) or over REST (Play sent as the Seek's 200 comes back). With a tempo the transport
// counts in to the sought place: its first positions lie in the count-in before it, with that
// place as the count-in's end; without one it plays from the top. On JACK the song sounds from
// then until its end, which comes when the time left after that start has passed (a Play from
// the top after a count-in was due would sound on for the whole song).
void Run::probe_seek_then_play() {
  WsClient ws(WsOptions{});
  if (!ws.wait_connected() || !ws.wait_for([](const View& v) { return v.mix.has_value(); }, 5)) return;
  rest("probe", request("POST", "/api/transport", R"({"action":"stop"})"), 10);
  ws.wait_for([](const View& v) { return !v.playing && !v.recording; }, 10);
  // A song with a probe track (the running one, else one loaded now), whose end is the probe's.
  const auto probe_of = [](const SongModel& s) {
    std::optional<double> f;
    for (const auto& t : s.tracks)
      if (t.probe) f = t.freq;
    return f;
  };
  const auto song = run_song([&](const SongModel& s) { return probe_of(s).has_value(); });
  const std::optional<double> probe_freq = song ? probe_of(*song) : std::nullopt;
  const auto got = rest("probe", request("GET", "/api/config"), 5);
  auto cfg = nusk_core::json::parse<nusk_core::types::ServerConfig>(got.body);
  if (got.status != 200 || !cfg.ok()) return;
  const double count_in = count_in_secs(*cfg);
  // Just before the probe track's end (without one, 6 s in).
  const double target = probe_freq ? kSongSecs - 0.3 : 6.0;
  // Without a tempo there is no count-in, and Play starts from the top of the song.
  const double start = count_in > 0 ? std::max(0.0, target - count_in) : 0.0;
  const bool over_ws = rng_() % 2 == 0;
  log(fmt::format("probe: Seek to {:.1f} s then Play at once over {}", target, over_ws ? "one WebSocket" : "REST"));
  const size_t errors_before = ws.view().errors.size();
  Clock::time_point played;
  if (over_ws) {
    ws.send(fmt::format(R"({{"type":"TransportSeek","position_secs":{}}})", target));
    ws.send(R"({"type":"TransportPlay"})");
    played = Clock::now();
  } else {
    rest("probe", request("POST", "/api/transport", fmt::format(R"({{"action":"seek","position_secs":{}}})", target)), 5);
    const auto play = rest("probe", request("POST", "/api/transport", R"({"action":"play"})"), 5);
    played = Clock::now();
    if (play.status != 200) {
      log(fmt::format("probe check skipped: Play answered {}", play.status));
      return;
    }
  }
  // The transport: positions in the count-in (or, without one, from the start), no further on than
  // the time since the Play. They come with the program's ticks, and the Seek's own position (the
  // sought place, no count-in) may be the last one shown for a while on a loaded machine: the
  // screen is given a few seconds to show where the transport runs.
  const auto since_play = [&] { return std::chrono::duration<double>(Clock::now() - played).count(); };
  const auto counts_in = [&](const View& w) {
    const bool in_count_in = count_in > 0 ? w.preroll && std::abs(w.preroll_target - target) < 0.01 : !w.preroll;
    return w.playing && in_count_in && w.position >= start - 0.1 && w.position <= start + since_play() + 0.2;
  };
  ws.wait_for([&](const View& w) { return counts_in(w) || w.errors.size() > errors_before; }, 3);
  const View v = ws.view();
  const double since = since_play();
  if (!v.playing && v.errors.size() > errors_before) {
    log("probe check skipped: the Play was refused: " + v.errors.back());
    return;
  }
  ++checks_[3];
  log(fmt::format("check: Play right after a Seek to {:.1f} s runs from {:.1f} s{}", target, start,
                  count_in > 0 ? " in a count-in to it" : " (no tempo: from the top)"));
  if (!counts_in(v))
    add_break(3, Symptom::PlayedFromWrongPlace,
              fmt::format("Play right after a Seek to {:.2f} s over {}: {:.2f} s later the transport is at {:.2f} s "
                          "(playing {}, count-in {} to {:.2f} s); {} was due",
                          target, over_ws ? "one WebSocket" : "REST", since, v.position, v.playing, v.preroll,
                          v.preroll_target,
                          count_in > 0 ? fmt::format("a count-in from {:.2f} s", start)
                                       : std::string("a start from the top (the song has no tempo)")));
  // The sound of the song's probe track (no effects, so no tail): on until its end, then off. The
  // end is reckoned from when the transport started, as its positions tell (a loaded machine's
  // program may take the Play a while after it was sent).
  const double left = kSongSecs - start;
  if (count_in > 0 && probe_freq && audio_on_jack() && !v.panic && counts_in(v)) {
    const auto ms = [](double secs) { return std::chrono::milliseconds(static_cast<int64_t>(secs * 1000)); };
    const auto started = std::max(played, v.position_at - ms(v.position - start));
    const auto at = [&](double secs) { return started + ms(secs); };
    std::this_thread::sleep_until(at(left + 1.6));
    size_t k = 0;
    while (k < capture->freqs().size() && std::fabs(capture->freqs()[k] - *probe_freq) >= 1) ++k;
    const auto loudest = [&](Clock::time_point from, Clock::time_point to, size_t& windows) {
      const auto wins = capture->windows(from, to);
      windows = wins.size();
      float amp = 0;
      for (const auto& w : wins)
        for (const auto& ch : w.amp)
          if (k < ch.size()) amp = std::max(amp, ch[k]);
      return amp;
    };
    size_t on_windows = 0, off_windows = 0;
    const float on = loudest(at(0.5), at(left - 0.4), on_windows);
    const float off = loudest(at(left + 0.8), at(left + 1.4), off_windows);
    if (on_windows < 3 || off_windows < 3 || on < 1e-3f) {
      log("probe sound check skipped: the song's probe track was not heard (its mix, or no cycles)");
    } else {
      ++checks_[3];
      log(fmt::format("check: the probe track sounds ({:.4f}) until its end, {:.1f} s after the Play, then stops",
                      on, left));
      if (off >= std::max(kSilence, 0.01f * on))
        add_break(3, Symptom::PlayedFromWrongPlace,
                  fmt::format("Play right after a Seek to {:.2f} s: the probe track still sounds at {:.4f} (it was "
                              "{:.4f}) {:.1f} s after the Play, past its end ({:.1f} s of it were left from the "
                              "count-in's start)",
                              target, off, on, left + 0.8, left));
    }
  }
  rest("probe", request("POST", "/api/transport", R"({"action":"stop"})"), 10);
  ws.wait_for([](const View& w) { return !w.playing; }, 5);
}

// Three screens move faders fast while the JACK server stalls and the song plays; the engineer
// presses Panic in the middle of it. The Panic is taken (no Error told to the engineer alone,
// every screen shows panic on) and once the server runs again every output is silent. ClearPanic
// ends it.
void Run::probe_panic_during_stall() {
  if (!jack_) return;
  WsClient engineer(WsOptions{});
  if (!engineer.wait_connected() || !engineer.wait_for([](const View& v) { return v.mix.has_value(); }, 5)) return;
  // A screen that sends nothing hears only what every screen hears (a take that went with its
  // song, say): an Error the engineer hears beside it was told to the engineer alone.
  WsClient watcher(WsOptions{});
  if (!watcher.wait_connected()) return;
  std::vector<std::unique_ptr<WsClient>> screens;
  for (int i = 0; i < 3; ++i) {
    auto ws = std::make_unique<WsClient>(WsOptions{});
    if (!ws->wait_connected() || !ws->wait_for([](const View& v) { return v.mix.has_value(); }, 5)) return;
    screens.push_back(std::move(ws));
  }
  const auto mix = engineer.view().mix;
  if (!mix || mix->channels.empty() || mix->buses.empty() || engineer.view().panic) return;
  rest("probe", request("POST", "/api/transport", R"({"action":"seek","position_secs":0})"), 5);
  rest("probe", request("POST", "/api/transport", R"({"action":"play"})"), 5);
  sleep_secs(0.3);
  const size_t span_index = begin_span("stall");
  log(fmt::format("probe: SIGSTOP jackd for {:.1f} s while three screens move faders; Panic midway", kPanicStallSecs));
  const auto stalled = Clock::now();
  const auto into = [&] { return std::chrono::duration<double>(Clock::now() - stalled).count(); };
  const auto refused = [&] {
    size_t n = 0;
    for (const auto& screen : screens) n += screen->view().errors.size();
    return n;
  };
  jack_->pause();
  std::atomic<bool> moving{true};
  auto movers = move_faders(screens, *mix, moving, std::chrono::milliseconds(1));
  while (refused() == 0 && into() < kPanicLatestSecs) sleep_secs(0.05);
  const size_t errors_before = engineer.view().errors.size();
  const size_t heard_before = watcher.view().errors.size();
  const size_t refused_before = refused();
  engineer.send(R"({"type":"Panic"})");
  log(fmt::format("probe: Panic {:.2f} s into the stall, {} fader move(s) refused before it for a full control queue",
                  into(), refused_before));
  sleep_secs(std::max(0.0, kPanicStallSecs - into()));
  moving.store(false);
  for (auto& t : movers) t.join();
  jack_->resume();
  log("probe: SIGCONT jackd");
  end_span(span_index);
  const bool shown = engineer.wait_for([](const View& v) { return v.panic; }, 5);
  sleep_secs(0.5);  // the moves held back by the stall, then the Panic
  const auto from = Clock::now();
  sleep_secs(0.8);
  const auto to = Clock::now();
  const View v = engineer.view();
  std::vector<std::string> told(v.errors.begin() + static_cast<std::ptrdiff_t>(errors_before), v.errors.end());
  const View heard = watcher.view();
  for (size_t i = heard_before; i < heard.errors.size(); ++i)
    if (const auto it = std::find(told.begin(), told.end(), heard.errors[i]); it != told.end()) told.erase(it);
  ++checks_[3];
  if (!shown || !told.empty()) {
    std::string errors;
    for (const auto& e : told) errors += " \"" + e + "\"";
    add_break(3, Symptom::PanicRefused,
              fmt::format("a Panic pressed during a stall amid fast fader moves: panic {} on the engineer's screen, "
                          "errors:{}",
                          shown ? "shown" : "not shown", errors.empty() ? " none" : errors));
  } else {
    check_silence_in_panic(from, to, "after a Panic pressed during a stall amid fast fader moves");
  }
  engineer.send(R"({"type":"ClearPanic"})");
  engineer.wait_for([](const View& w) { return !w.panic; }, 5);
  rest("probe", request("POST", "/api/transport", R"({"action":"stop"})"), 10);
}

// The active song deleted during its take (0–0.4 s after the Record, mostly with its files), then
// Stop (invariant 4): a take whose song went with its files is never announced, and every screen
// hears an Error that says so; a take whose folder stayed is announced, and its files are there
// (check_takes). The song is one made for the take, so the songs the other checks hear stay.
void Run::probe_delete_during_take() {
  WsClient ws(WsOptions{});
  if (!ws.wait_connected() || !ws.wait_for([](const View& v) { return v.mix.has_value(); }, 5)) return;
  // A take a device started before the pause is ended first: a Record while it runs starts
  // nothing, and its completion, in its own song's folder, would be taken for this one's.
  stop_and_end_take(ws, 0.3);
  const auto made =
      note_new_song(model, rest("probe", request("POST", "/api/songs", new_song_body(fmt::format("Take {}", ++names))), 10));
  if (!made) return;
  const SongModel& m = *made;
  const auto loaded = rest("probe", request("POST", "/api/songs/" + m.id + "/load"), 30);
  note_song_load(m.id, loaded);
  if (loaded.status != 200) return;
  const View before = ws.view();
  const auto from = Clock::now();
  const auto recorded = rest("probe", request("POST", "/api/transport", R"({"action":"record"})"), 5);
  if (recorded.status != 200) {
    log("probe: Record refused (" + recorded.body + "), nothing to judge");
    return;
  }
  const uint64_t delay_ms = rng_() % 400;
  const bool with_files = rng_() % 4 != 0;
  sleep_secs(static_cast<double>(delay_ms) / 1000);
  const auto deleted = rest("probe", request("DELETE", "/api/songs/" + m.id + (with_files ? "?delete_files=true" : "")), 10);
  if (deleted.status == 200) model.mark_deleted(m.id, with_files);
  rest("probe", request("POST", "/api/transport", R"({"action":"stop"})"), 10);
  const auto told = [&](const View& v) {
    return v.completed_files.size() > before.completed_files.size() || v.errors.size() > before.errors.size();
  };
  ws.wait_for([&](const View& v) { return !v.recording && told(v); }, 10);
  sleep_secs(0.3);
  const View after = ws.view();
  std::vector<std::string> announced(after.completed_files.begin() + static_cast<std::ptrdiff_t>(before.completed_files.size()),
                                     after.completed_files.end());
  announced_.insert(announced_.end(), announced.begin(), announced.end());
  bool went = false;
  for (size_t i = before.errors.size(); i < after.errors.size(); ++i)
    went = went || after.errors[i].find("went with its song") != std::string::npos;
  log(fmt::format("probe: '{}' deleted {} files {} ms into its take ({}), then Stop: {} file(s) announced{}", m.name,
                  with_files ? "with its" : "without its", delay_ms, deleted.status, announced.size(),
                  went ? ", the Error that the take went with the song" : ""));
  // A fault meanwhile (a lost device ends the take before the delete) leaves nothing to judge.
  if (deleted.status != 200 || faulted(from, Clock::now())) return;
  ++checks_[4];
  if (with_files && (!announced.empty() || !went))
    add_break(4, Symptom::TakeOfDeletedSongMisreported,
              fmt::format("the take of '{}', deleted with its files {} ms into the take, was {}", m.name, delay_ms,
                          !announced.empty() ? "announced with RecordingCompleted: " + announced[0]
                                             : std::string("never told of with an Error")));
  if (!with_files && (announced.empty() || went))
    add_break(4, Symptom::TakeOfDeletedSongMisreported,
              fmt::format("the take of '{}', deleted without its files {} ms into the take, was {}", m.name, delay_ms,
                          announced.empty() ? "not announced" : "told of as gone with its song"));
}

}  // namespace nusk_soak
