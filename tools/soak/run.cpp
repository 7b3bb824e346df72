// The run: start-up of the server, the capture and the program, the devices, the fault schedule
// and the checks made while the devices act.
#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/json/json.hpp"
#include "core/text.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "core/types.hpp"
#include "jack_server.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

using nusk_core::audio_types::ChannelState;
using nusk_core::audio_types::MixerState;

constexpr double kStartBound = 120;   // a sanitized program on a loaded machine
const std::vector<std::string> kFaultKinds = {"kill9",       "jack_stall",   "jack_restart", "stalled_client",
                                               "knock_burst", "kill9_delete", "elsewhere"};
const std::vector<std::string> kProbeKinds = {"panic_rebuild", "record_at_rebuild", "mix_during_stall",
                                               "seek_play",     "panic_stall",       "delete_take",
                                               "seek_race",     "second_copy",       "take_slow_delete",
                                               "stale_setlist", "panic_midi",        "stall_listing",
                                               "stale_settings", "stale_setlist_copy"};

template <class T>
std::optional<T> parse(const std::string& text) {
  auto r = nusk_core::json::parse<T>(text);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

}  // namespace

Run::Run(Options o) : opt(std::move(o)), rng_(opt.seed) {
  access_ = opt.access.value_or(opt.seed % 2 == 1);
}

Run::~Run() {
  stopping.store(true);
  for (auto& d : devices_)
    if (d->thread.joinable()) d->thread.join();
  for (auto& t : helpers_)
    if (t.joinable()) t.join();
  if (monitor_.joinable()) monitor_.join();
  if (jack_) jack_->resume();
  program_.kill9();
  capture.reset();
  jack_.reset();
  if (log_file_) fclose(log_file_);
}

double Run::now_secs() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }

void Run::log(const std::string& line) {
  std::lock_guard lock(log_mu_);
  const std::string text = fmt::format("[{:8.3f}] {}\n", now_secs(), line);
  fputs(text.c_str(), stdout);
  fflush(stdout);
  if (log_file_) {
    fputs(text.c_str(), log_file_);
    fflush(log_file_);
  }
}

void Run::add_break(int invariant, Symptom s, std::string detail) {
  {
    std::lock_guard lock(mu_);
    breaks_.push_back({invariant, s, now_secs(), detail});
  }
  const KnownFault* k = known_fault(invariant, s);
  log(fmt::format("BREAK invariant {} ({}{}): {}", invariant, symptom_name(s), k ? ", known" : "", detail));
}

void Run::count_check(int invariant) {
  std::lock_guard lock(mu_);
  ++checks_[invariant];
}

bool Run::excused(Clock::time_point from, Clock::time_point to, double& extra) const {
  std::lock_guard lock(mu_);
  extra = 0;
  for (const auto& s : spans_) {
    const auto end = s.to == Clock::time_point{} ? Clock::now() : s.to;
    if (end + std::chrono::seconds(1) < from || s.from > to) continue;
    if (s.kind == "down") return true;
    // A stalled or restarting server holds up whatever asks it something (documented), and a lost
    // stream is noticed after 3 s: the bound grows by the span and those 3 s.
    extra += std::chrono::duration<double>(end - s.from).count() + 4;
  }
  return false;
}

bool Run::faulted(Clock::time_point from, Clock::time_point to) const {
  std::lock_guard lock(mu_);
  for (const auto& s : spans_) {
    const auto end = s.to == Clock::time_point{} ? Clock::now() : s.to;
    if (end + std::chrono::seconds(1) >= from && s.from <= to) return true;
  }
  return false;
}

HttpResult Run::rest(const std::string& who, HttpRequest req, double bound) {
  req.timeout_secs = bound + 30;
  const auto from = Clock::now();
  HttpResult r = http_request(req);
  const auto to = Clock::now();
  std::string summary = r.answered() ? std::to_string(r.status) : "no answer (" + r.error + ")";
  if (r.answered() && r.status != 200 && !r.body.empty()) summary += " " + r.body.substr(0, 160);
  log(fmt::format("{} {} {} -> {} in {:.3f} s", who, req.method, req.target, summary, r.secs));
  double extra = 0;
  if (!excused(from, to, extra)) {
    if (!r.answered())
      add_break(7, Symptom::NoAnswer, fmt::format("{} {} {}: {}", who, req.method, req.target, r.error));
    else if (r.secs > bound + extra)
      add_break(7, Symptom::NoAnswer,
                fmt::format("{} {} {} answered after {:.2f} s (bound {:.1f} s)", who, req.method, req.target, r.secs,
                            bound + extra));
    std::lock_guard lock(mu_);
    ++checks_[7];
  }
  return r;
}

std::optional<std::string> Run::active_song_id() {
  HttpRequest req;
  req.target = "/api/setlists/current";
  auto r = rest("soak", req, 5);
  if (r.status != 200) return std::nullopt;
  auto s = parse<nusk_core::songs::Setlist>(r.body);
  if (!s) return std::nullopt;
  return s->active_song_id;
}

bool Run::start_program(const char* why) {
  ++starts_;
  const fs::path output = opt.workdir / fmt::format("nusk_kivo-{}.log", starts_);
  log(fmt::format("soak starts nusk_kivo ({}), its output in {}", why, output.string()));
  if (!program_.start(opt.kivo, home, output, jack_ ? jack_->name() : std::string(), program_env())) return false;
  const bool ready = program_.wait_ready(kStartBound);
  if (!ready) {
    log("nusk_kivo did not come up; the end of its output:\n" + program_.log_tail(30));
    return false;
  }
  log(fmt::format("nusk_kivo ready (pid {})", program_.pid()));
  // A start restores a song of the setlist that reads (its active song, else the next one that
  // reads, else a new "My Song") and makes it the active one: a start that left a song active
  // whose file does not read runs no song's settings.
  const auto restored = active_song_id();
  const bool reads = restored && song_reads(*restored);
  std::lock_guard lock(running_mu_);
  running_song_ = reads ? restored : std::nullopt;
  if (reads) std::erase_if(repaired_, [&](const RepairedSong& r) { return r.id == *restored; });
  return true;
}

// Invariants 1 and 8: the engineer's GET /api/state every half second, and the program's memory.
void Run::monitor() {
  while (!stopping.load()) {
    // The soak sets program_down_ before it kills the program: an end seen while it is still false
    // is the program's own (a crash, an abort of a sanitizer, a signal from outside the soak).
    if (const auto how = program_down_.load() ? std::nullopt : program_.ended(); how && !program_down_.load()) {
      program_died_.store(true);
      program_down_.store(true);
      add_break(1, Symptom::NoAnswer,
                fmt::format("nusk_kivo (pid {}) {} without the soak's signal; the run stops. The end of its output:\n{}",
                            program_.pid(), *how, program_.log_tail(20)));
      stopping.store(true);
      break;
    }
    if (!program_down_.load()) {
      peak_rss_kb_.store(std::max<uint64_t>(peak_rss_kb_.load(), program_.rss_kb()));
      HttpRequest req;
      req.target = "/api/state";
      req.timeout_secs = 10;
      const auto from = Clock::now();
      auto r = http_request(req);
      double extra = 0;
      if (!program_down_.load() && !excused(from, Clock::now(), extra)) {
        {
          std::lock_guard lock(mu_);
          ++checks_[1];
        }
        if (!r.answered())
          add_break(1, Symptom::NoAnswer, "GET /api/state: " + r.error);
        else if (r.secs > kStateBound)
          add_break(1, Symptom::NoAnswer, fmt::format("GET /api/state answered after {:.2f} s", r.secs));
      }
    }
    sleep_secs(0.5);
  }
}

// The engineer posts the running settings again: after the JACK server came back or the stream was
// lost, that is how the show gets its engine back.
void Run::post_running_config(const std::string& why, bool engine_back) {
  std::lock_guard show(show_ops);
  HttpRequest get;
  get.target = "/api/config";
  auto cfg = rest("soak", get, 10);
  if (cfg.status != 200) return;
  HttpRequest post;
  post.method = "POST";
  post.target = "/api/config";
  post.body = cfg.body;
  log("soak posts the running settings again (" + why + ")");
  auto r = rest("soak", post, 30);
  if (r.status != 200 || !capture || !engine_back) return;
  // Answered: the engine is rebuilt, on the JACK server now that it runs.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && !capture->program_connected()) sleep_secs(0.1);
  if (!capture->program_connected())
    add_break(2, Symptom::StandInKeptAfterServerReturned,
              "POST /api/config answered 200 after the JACK server came back, and the program has no ports on it");
}

size_t Run::begin_span(const std::string& kind) {
  std::lock_guard lock(mu_);
  spans_.push_back({Clock::now(), {}, kind});
  return spans_.size() - 1;
}

void Run::end_span(size_t i) {
  std::lock_guard lock(mu_);
  spans_[i].to = Clock::now();
}

void Run::kill_program(bool clients_noted) {
  program_down_.store(true);
  log(fmt::format("FAULT kill -9 nusk_kivo (pid {})", program_.pid()));
  {
    std::lock_guard lock(mu_);
    kills_.push_back(fs::file_time_type::clock::now());
  }
  // The program's clients are noted while the server still answers (it is slow to remove
  // a killed program's clients, and busy meanwhile).
  if (capture && !clients_noted) capture->program_killed();
  program_.kill9();
  if (capture) capture->forget_held_notes();
  for (auto& d : devices_)
    if (d->ws) {
      auto v = d->ws->view();
      d->completed.insert(d->completed.end(), v.completed_files.begin(), v.completed_files.end());
      d->ws.reset();
    }
}

bool Run::restart_killed(size_t span, const std::function<void()>& before_checks) {
  const bool broken = break_active_song();
  if (!start_program("restart after kill -9")) {
    add_break(1, Symptom::NoAnswer, "nusk_kivo did not come up again after kill -9");
    stopping.store(true);
    end_span(span);
    repair_broken_song();
    return false;
  }
  program_down_.store(false);
  end_span(span);
  if (before_checks) before_checks();
  check_temporaries();
  check_library(true);
  check_active_song();
  // A JACK server still removing the killed program's clients does not answer for a while: the
  // program then starts without an engine, and the engineer posts the settings again.
  if (capture) {
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline && !capture->program_connected()) sleep_secs(0.1);
    if (!capture->program_connected()) post_running_config("the program came up without its JACK engine");
  }
  // The devices go on with the song broken, until the soak repairs it (once this fault lets them).
  if (broken) helpers_.emplace_back([this] { broken_start_window(); });
  return true;
}

void Run::fault(const std::string& kind) {
  faults_done_.push_back({now_secs(), kind});
  auto span = [&](const std::string& k) { return begin_span(k); };
  if (kind == "kill9") {
    kill_during_renames();
    return;
  }
  if (kind == "kill9_delete") {
    kill_during_delete();
    return;
  }
  if (kind == "jack_stall") {
    if (!jack_) return;
    const double secs = 1 + static_cast<double>(rng_() % 5000) / 1000;
    const size_t s = span("stall");
    log(fmt::format("FAULT SIGSTOP jackd for {:.1f} s", secs));
    jack_->pause();
    sleep_secs(secs);
    jack_->resume();
    log("FAULT SIGCONT jackd");
    end_span(s);
    if (secs > 3) post_running_config("the stream was let go during the stall");
    return;
  }
  if (kind == "jack_restart") {
    if (!jack_) return;
    const size_t s = span("restart");
    log("FAULT jackd ended (SIGTERM)");
    jack_->terminate();
    sleep_secs(1 + static_cast<double>(rng_() % 2000) / 1000);
    const bool up = jack_->start();
    log(up ? "FAULT jackd started again" : "FAULT jackd did not start again: " + jack_->skip_reason());
    end_span(s);
    if (up) post_running_config("the JACK server came back");
    return;
  }
  if (kind == "stalled_client") {
    log("FAULT a client on loopback that stops reading (held 12 s)");
    helpers_.emplace_back([this] {
      WsOptions o;
      o.read = false;
      WsClient ws(o);
      ws.wait_connected();
      for (int i = 0; i < 120 && !stopping.load(); ++i) sleep_secs(0.1);
      log(fmt::format("stalled client closed ({})", ws.open() ? "still open" : "closed by the server: " + ws.error()));
    });
    return;
  }
  if (kind == "knock_burst") {
    log("FAULT a device without rights: a burst of 24 knocks, then a flood");
    helpers_.emplace_back([this] { rightless_device(); });
    return;
  }
  if (kind == "elsewhere") {
    log("FAULT a page from elsewhere on this computer, a trailer past its bound, and heads and trailers of many "
        "fields");
    helpers_.emplace_back([this] { page_from_elsewhere(); });
    return;
  }
}

// Invariants 2 and 3, with the devices paused: what the capture hears against what the state says.
void Run::checkpoint() {
  std::unique_lock q(quiesce, std::defer_lock);
  if (!q.try_lock_for(std::chrono::seconds(20))) return;
  // What the devices' operations may have done to the library, while none is under way.
  check_active_song();
  check_repaired();
  if (!capture) return;
  sleep_secs(0.8);  // broadcasts, control messages and reverb tails settle
  HttpRequest get_state;
  get_state.target = "/api/state";
  HttpRequest get_config;
  get_config.target = "/api/config";
  auto s1 = rest("check", get_state, 5);
  auto c1 = rest("check", get_config, 5);
  // What plays is judged against the song whose settings run, not the setlist's active song.
  const auto running = running_song();
  auto* eng = !devices_.empty() && devices_[0]->ws ? devices_[0]->ws.get() : nullptr;
  if (!eng || s1.status != 200 || c1.status != 200 || !running) return;
  const View v1 = eng->view();
  const auto t1 = Clock::now();
  sleep_secs(0.7);
  const auto t2 = Clock::now();
  auto s2 = rest("check", get_state, 5);
  const View v2 = eng->view();
  q.unlock();

  auto m1 = parse<MixerState>(s1.body), m2 = parse<MixerState>(s2.body);
  auto cfg = parse<nusk_core::types::ServerConfig>(c1.body);
  auto skip = [&](const char* why) { log(std::string("check skipped: ") + why); };
  if (!m1 || !m2 || !cfg || !(without_peaks(*m1) == without_peaks(*m2))) return skip("the mix changed meanwhile");
  if (v1.panic || v2.panic) {
    // With panic on, nothing is heard, playing or not.
    if (!v1.panic || !v2.panic) return skip("panic changed meanwhile");
    return check_silence_in_panic(t1 + std::chrono::milliseconds(150), t2, "at a check");
  }
  if (!v1.playing || !v2.playing) return skip("the transport is stopped");
  const bool advancing = v2.position > v1.position + 0.2;
  const bool on_jack = capture->program_connected() && Clock::now() - capture->last_cycle() < std::chrono::seconds(1);
  if (!on_jack) {
    // Playing on screen with no engine on the server: either the engine runs on the stand-in (its
    // positions advance) or on nothing at all.
    ++checks_[2];
    if (!advancing)
      add_break(2, Symptom::PlayingWithoutEngine,
                fmt::format("every screen shows playing at {:.2f} s, no positions follow and the program has no "
                            "stream on the JACK server",
                            v1.position));
    return;
  }
  if (v1.position < 0.6 || v2.position > kSongSecs - 1.5 || !advancing) return skip("the song is at its ends");
  auto song = model.song(*running);
  if (!song) return skip("the song whose settings run is not one the soak knows");
  // Its tracks went with its folder: a rebuild since finds none of them.
  if (song->files_deleted) return skip("the song whose settings run was deleted with its files");
  auto wins = capture->windows(t1 + std::chrono::milliseconds(150), t2);
  if (wins.size() < 3) return skip("too little audio captured");
  log(fmt::format("check: '{}' at {:.1f} s", song->name, v1.position));

  auto median = [&](size_t ch, size_t k) {
    std::vector<float> v;
    for (const auto& w : wins) v.push_back(w.amp[ch][k]);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const auto& freqs = capture->freqs();
  auto index_of = [&](double f) {
    for (size_t k = 0; k < freqs.size(); ++k)
      if (std::fabs(freqs[k] - f) < 1) return k;
    return freqs.size();
  };
  // What the running settings name is what plays.
  std::set<size_t> allowed;
  for (const auto& t : song->tracks) allowed.insert(index_of(t.freq));
  for (const auto& t : cfg->file_tracks)
    if (auto f = model.freq_of_file(t.file_path)) allowed.insert(index_of(*f));
  // A song file's tracks are judged from the file: one that names tracks its folder does not hold
  // was written with another song's tracks, and the song plays without its own sound.
  if (!song->deleted) {
    const std::string name = nusk_core::paths::sanitize_name(song->name);
    const fs::path folder = home / "NUSK" / "songs" / name;
    std::vector<std::string> missing;
    if (auto stored = parse<nusk_core::songs::Song>(file_bytes(folder / (name + ".json"))))
      for (const auto& t : stored->file_tracks) {
        std::error_code ec;
        if (!fs::exists(folder / t.file_path, ec)) missing.push_back(t.file_path);
      }
    if (!missing.empty()) {
      ++checks_[2];
      add_break(2, Symptom::ActiveSongNamesMissingTracks,
                fmt::format("'{}' plays with {} track(s) its folder does not hold, first {}: its file was written "
                            "with another song's tracks",
                            song->name, missing.size(), missing[0]));
      return;
    }
  }

  // The probe: its expected amplitude on each output from the state.
  const ChannelState* probe = nullptr;
  for (const auto& c : m1->channels)
    if (c.name == "Probe" && !c.is_click) probe = &c;
  std::optional<double> probe_freq;
  for (const auto& t : song->tracks)
    if (t.probe) probe_freq = t.freq;
  std::array<double, kCaptureChannels> expect{}, base{};
  std::array<bool, kCaptureChannels> routed{}, bus_path{};
  if (probe && probe_freq) {
    bool any_solo = false;
    for (const auto& c : m1->channels) any_solo = any_solo || c.solo;
    const bool silent = probe->mute || (any_solo && !probe->solo);
    const double theta = (probe->pan + 1.0) * 0.25 * M_PI;
    for (const auto& send : probe->sends) {
      const uint64_t b = send.bus_id;
      if (b >= m1->buses.size() || b >= cfg->output_mapping.size()) continue;
      const auto& bus = m1->buses[b];
      const uint64_t d = cfg->output_mapping[b].device_channel;
      if (d + 1 >= kCaptureChannels || !cfg->output_mapping[b].stereo) continue;
      const double pl = b == 0 ? std::cos(theta) : 1.0, pr = b == 0 ? std::sin(theta) : 1.0;
      const double gl = std::min(1.0 - send.pan, 1.0), gr = std::min(1.0 + send.pan, 1.0);
      const double common = silent ? 0.0 : kTrackAmp * probe->volume * send.volume;
      base[d] = common * pl * gl;
      base[d + 1] = common * pr * gr;
      const bool off = send.mute || send.hidden || bus.mute;
      expect[d] = off ? 0.0 : base[d] * bus.volume;
      expect[d + 1] = off ? 0.0 : base[d + 1] * bus.volume;
      routed[d] = routed[d + 1] = true;
      bus_path[d] = bus_path[d + 1] = send.mute || send.hidden || bus.mute || bus.volume != 1.0f;
    }
  }

  // Invariant 2: the FOH pair carries no other song, and the active song's probe when it should.
  ++checks_[2];
  for (size_t ch = 0; ch < 2; ++ch) {
    for (size_t k = 0; k < freqs.size(); ++k) {
      if (allowed.count(k)) continue;
      const float a = median(ch, k);
      if (a > 0.004f) {
        std::string owner;
        for (const auto& s : model.all_songs())
          for (const auto& t : s.tracks)
            if (std::fabs(t.freq - freqs[k]) < 1) owner += (owner.empty() ? "" : ", ") + s.name;
        add_break(2, Symptom::ForeignSongHeard,
                  fmt::format("FOH {} carries {:.0f} Hz at {:.4f} (song{} {}) while '{}' plays at {:.1f} s", ch ? "R" : "L",
                              freqs[k], a, owner.find(',') == std::string::npos ? "" : "s", owner.empty() ? "?" : owner,
                              song->name, v1.position));
        return;
      }
    }
  }
  if (probe && probe_freq) {
    const size_t k = index_of(*probe_freq);
    for (size_t ch = 0; ch < 2; ++ch)
      if (expect[ch] > 0.01 && median(ch, k) < 0.3 * expect[ch] && !bus_path[ch])
        add_break(2, Symptom::ActiveSongMissing,
                  fmt::format("FOH {} lacks '{}' ({:.0f} Hz: {:.4f}, the state gives {:.4f}) at {:.1f} s", ch ? "R" : "L",
                              song->name, *probe_freq, median(ch, k), expect[ch], v1.position));
  }

  // Invariant 3: each output's probe level against the state, which leaves effects out: an
  // effects change aimed at another song's channel lands on the probe when a load came between.
  if (!probe || !probe_freq) return;
  if (!(probe->effects == nusk_core::audio_types::EffectsConfig{})) return skip("the probe channel has effects");
  ++checks_[3];
  const size_t k = index_of(*probe_freq);
  for (size_t ch = 0; ch < kCaptureChannels; ++ch) {
    if (!routed[ch]) continue;
    const double heard = median(ch, k), want = expect[ch];
    bool ok;
    if (want < 0.0005)
      ok = heard < 0.0015;
    else if (want < 0.003)
      ok = true;  // too quiet to judge
    else
      ok = heard > want * 0.8 && heard < want * 1.25;
    if (ok) continue;
    // The engine may hold another value of a send's mute or hidden flag or the bus's volume or
    // mute than the state does: then what is heard is the path without those settings, times some
    // bus volume the bus has held.
    bool bus_setting = false;
    bool heard_elsewhere = false;  // the channel itself plays
    for (size_t o = 0; o < kCaptureChannels; ++o)
      heard_elsewhere = heard_elsewhere || (routed[o] && o / 2 != ch / 2 && expect[o] > 0.003 && median(o, k) > 0.5 * expect[o]);
    if (base[ch] > 0.003) {
      const double ratio = heard / base[ch];
      bus_setting = heard < 0.0015 && heard_elsewhere;
      for (float vol : v1.bus_volumes_seen) bus_setting = bus_setting || (ratio > vol * 0.85 && ratio < vol * 1.18);
    }
    const size_t bus = ch / 2;
    add_break(3, bus_setting ? Symptom::SendOrBusSettingNotInEngine : Symptom::LevelMismatch,
              fmt::format("output {} (bus {}) plays '{}' probe at {:.4f}, the state says {:.4f} (send {} mute {} hidden "
                          "{}, bus volume {} mute {}, channel volume {} mute {})",
                          ch, bus, song->name, heard, want, probe->sends[bus].volume, probe->sends[bus].mute,
                          probe->sends[bus].hidden, m1->buses[bus].volume, m1->buses[bus].mute, probe->volume,
                          probe->mute));
  }
}

int Run::execute() {
  t0_ = Clock::now();
  std::error_code ec;
  fs::create_directories(opt.workdir, ec);
  home = opt.workdir / "home";
  fs::remove_all(home, ec);
  log_file_ = fopen((opt.workdir / "soak.log").c_str(), "w");
  log(fmt::format("soak seed {} for {:.0f} s with {} devices, access control {}; folder {}", opt.seed, opt.seconds,
                  opt.devices, access_ ? "on" : "off", opt.workdir.string()));

  // The JACK server first: the MIDI tracks name the capture's port, and the program finds the
  // server at start.
  nusk_test::JackServerOptions jo;
  jo.rate = kRate;
  jo.period = kPeriod;
  jo.lock_only_to_start = true;
  jo.capture_channels = kInputChannels;
  jo.playback_channels = kCaptureChannels;  // the FOH pair and three in-ear pairs
  jack_ = std::make_unique<nusk_test::JackDummyServer>(kJackPrefix, nusk_test::jack_server_answers, jo);
  if (!jack_->skip_reason().empty()) {
    no_jack_ = jack_->skip_reason();
    jack_.reset();
    unsetenv("JACK_DEFAULT_SERVER");
    if (opt.ctest) {
      if (nusk_test::running_in_ci()) {
        log("FAIL: CI=true and the soak's JACK server did not start: " + no_jack_);
        return 1;
      }
      log("SKIPPED: the soak's JACK server did not start: " + no_jack_);
      return 77;
    }
    log("no JACK server (" + no_jack_ + "): the program runs on the virtual device, invariants 2 and 3 are skipped");
  }
  model = LibraryModel::generate(home, opt.seed, std::string(kCaptureName) + ":midi_in");
  find_slow_rename_shim();
  if (jack_) {
    capture = std::make_unique<Capture>(model.all_freqs(), kCaptureName);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!capture->connected() && Clock::now() < deadline) sleep_secs(0.05);
  }
  if (!start_program("start")) {
    add_break(1, Symptom::NoAnswer, "nusk_kivo did not come up");
    return report();
  }
  monitor_ = std::thread([this] { monitor(); });

  if (const std::string phones = network_address(); phones == kLoopback) {
    log("this computer has no network address: the phones connect on loopback, as this computer's own pages do "
        "(the checks of other devices and of this computer's address are left out)");
  } else {
    log(fmt::format("the phones connect from this computer's address {} to {}: other devices to the program", phones,
                    kLoopback));
  }
  for (int i = 0; i < opt.devices; ++i) {
    auto d = std::make_unique<Device>();
    d->index = i;
    d->rng.seed(opt.seed * 1000003 + static_cast<uint64_t>(i));
    if (i == 0) {
      d->name = "engineer";
    } else {
      d->name = "phone" + std::to_string(i);
      d->scope = i % 2 == 1 ? "stage" : "musician";
      d->bus = 1 + static_cast<uint64_t>(i - 1) % 3;
      // Another device: from this computer's network address to loopback (the peer is that
      // address, the address it came to loopback: not this computer's own); on loopback (where
      // there is none) it knocks under access control, and acts like the engineer's without it.
      d->address = network_address();
    }
    devices_.push_back(std::move(d));
  }
  // A second device on the library, on loopback like the engineer.
  {
    auto d = std::make_unique<Device>();
    d->index = opt.devices;
    d->name = kLibrarian;
    d->rng.seed(opt.seed * 1000003 + static_cast<uint64_t>(opt.devices));
    devices_.push_back(std::move(d));
  }
  // A phone that stops reading with queries queued, from this computer's network address.
  {
    auto d = std::make_unique<Device>();
    d->index = opt.devices + 1;
    d->name = kSlowReader;
    d->scope = "musician";
    d->bus = 1;
    d->address = network_address();
    d->rng.seed(opt.seed * 1000003 + static_cast<uint64_t>(opt.devices + 1));
    devices_.push_back(std::move(d));
  }
  // The engineer turns access control on before the phones come.
  if (access_) {
    HttpRequest get;
    get.target = "/api/config";
    auto cfg = rest("engineer", get, 5);
    auto c = parse<nusk_core::types::ServerConfig>(cfg.body);
    if (c) {
      c->access_control = true;
      HttpRequest post;
      post.method = "POST";
      post.target = "/api/config";
      post.body = nusk_core::json::to_string(*c);
      rest("engineer", post, 30);
    }
  }
  for (auto& d : devices_) {
    Device* dp = d.get();
    dp->thread = std::thread([this, dp] {
      if (dp->name == kSlowReader)
        run_slow_reader(*this, *dp);
      else
        run_device(*this, *dp);
    });
    sleep_secs(0.3);
  }

  // The fault plan: every kind once in the first 85 % of the run, in a seeded order, and one more
  // of a random kind every 45 s beyond the first minute.
  std::vector<std::pair<double, std::string>> plan;
  std::vector<std::string> kinds = kFaultKinds;
  std::shuffle(kinds.begin(), kinds.end(), rng_);
  const double span = opt.seconds * 0.85;
  for (size_t i = 0; i < kinds.size(); ++i)
    plan.push_back({span * (static_cast<double>(i) + 0.5 + (static_cast<double>(rng_() % 600) / 1000 - 0.3)) /
                        static_cast<double>(kinds.size()),
                    kinds[i]});
  for (double t = 60 + 22.5; t < span; t += 45) plan.push_back({t + static_cast<double>(rng_() % 10000) / 1000, kFaultKinds[rng_() % kFaultKinds.size()]});
  std::sort(plan.begin(), plan.end());
  // The probes: every kind once in the run, in a seeded order between the faults, and one more of
  // a random kind every 40 s beyond the first minute.
  std::vector<std::pair<double, std::string>> probes;
  std::vector<std::string> probe_kinds = kProbeKinds;
  std::shuffle(probe_kinds.begin(), probe_kinds.end(), rng_);
  for (size_t i = 0; i < probe_kinds.size(); ++i)
    probes.push_back({span * (static_cast<double>(i) + 0.75) / static_cast<double>(probe_kinds.size()), probe_kinds[i]});
  for (double t = 60 + 20; t < span; t += 40)
    probes.push_back({t + static_cast<double>(rng_() % 10000) / 1000, kProbeKinds[rng_() % kProbeKinds.size()]});
  std::sort(probes.begin(), probes.end());
  size_t next_probe = 0;

  const auto run_start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - run_start).count(); };
  size_t next_fault = 0;
  double next_check = 4;
  while (elapsed() < opt.seconds && !stopping.load()) {
    if (next_fault < plan.size() && elapsed() >= plan[next_fault].first) {
      fault(plan[next_fault++].second);
      next_check = elapsed() + 3;
      continue;
    }
    if (next_probe < probes.size() && elapsed() >= probes[next_probe].first) {
      probe(probes[next_probe++].second);
      next_check = elapsed() + 3;
      continue;
    }
    if (elapsed() >= next_check) {
      checkpoint();
      next_check = elapsed() + 3 + static_cast<double>(rng_() % 3000) / 1000;
      continue;
    }
    sleep_secs(0.05);
  }
  // Faults still due when time ran out (a slow machine) run now: every kind happens in every run.
  while (next_fault < plan.size() && !stopping.load()) fault(plan[next_fault++].second);
  while (next_probe < probes.size() && !stopping.load()) probe(probes[next_probe++].second);
  final_checks();
  return report();
}

}  // namespace nusk_soak
