// Operations where a rebuild of the engine meets another command, each run with the devices
// paused (the quiesce lock held whole) so that what it checks is its own doing: Panic followed by
// a load or a settings post and Play (invariant 3: with panic on every output is silent), a Record
// sent a few milliseconds from a settings post (invariant 4: no empty take announced, no MIDI note
// left sounding), and fast mix moves from several screens while the JACK server stalls (invariant
// 1: the state answers within 1 s).
#include <fmt/format.h>

#include <atomic>
#include <fstream>

#include "core/json/json.hpp"
#include "core/library_json.hpp"
#include "core/types.hpp"
#include "jack_server.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

constexpr float kSilence = 1e-4f;          // an output peak below this is silence
constexpr double kStallSecs = 2.0;         // below the 3 s after which the stream counts as lost

}  // namespace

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
    return rest("probe", request("POST", "/api/songs/" + song + "/load"), 30);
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
  rest("probe", request("POST", "/api/transport", R"({"action":"stop"})"), 10);
  rest("probe", request("POST", "/api/transport", R"({"action":"seek","position_secs":0})"), 5);
  ws.wait_for([](const View& v) { return !v.recording; }, 10);
  sleep_secs(0.3);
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
      add_break(4, Symptom::NoteLeftOn, fmt::format("{} MIDI note(s) still sound {} (the screens show the transport stopped)", held, when));
  };
  check_notes("after a Record met a settings post");
  rest("probe", request("POST", "/api/transport", R"({"action":"stop"})"), 10);
  ws.wait_for([](const View& v) { return !v.recording; }, 10);
  sleep_secs(0.5);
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
  std::vector<std::thread> movers;
  for (size_t s = 0; s < screens.size(); ++s)
    movers.emplace_back([&, s] {
      uint64_t n = 0;
      while (moving.load()) {
        const auto& ch = mix->channels[(n + s) % mix->channels.size()];
        const uint64_t bus = (n / mix->channels.size()) % mix->buses.size();
        screens[s]->send(fmt::format(R"({{"type":"SetChannelVolume","channel_id":{},"bus_id":{},"volume":{:.3f}}})",
                                     ch.id, bus, 0.5 + 0.001 * static_cast<double>(n % 400)));
        ++n;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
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

}  // namespace nusk_soak
