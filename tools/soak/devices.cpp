// What the simulated devices do: each draws its operations from its own seeded generator, with the
// weights a show would have, and tells the library model what each answered operation changed.
#include <fmt/format.h>

#include <algorithm>

#include "core/json/json.hpp"
#include "core/library_json.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "core/types.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

using nusk_core::audio_types::ChannelState;
using nusk_core::songs::Setlist;
using nusk_core::songs::Song;
using nusk_core::types::ServerConfig;

// Draws from lo up to, but not including, hi. Every draw moves the device's generator on, so an
// added or removed call shifts all its later choices for the same seed.
double uniform(std::mt19937_64& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}
bool chance(std::mt19937_64& rng, double p) { return uniform(rng, 0, 1) < p; }
template <class T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& v) {
  // v must not be empty, as a modulo by 0 is undefined. The result refers into v, which has to
  // outlive it.
  return v[rng() % v.size()];
}
// Three decimals keep the messages short and plain: 0.5 is sent as 0.500.
std::string num(double v) { return fmt::format("{:.3f}", v); }

template <class T>
std::optional<T> parse(const std::string& text) {
  auto r = nusk_core::json::parse<T>(text);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

template <class T>
std::string to_text(const T& v) {
  return nusk_core::json::to_string(v);
}

// One weighted choice among named operations.
struct Weighted {
  // choose returns this pointer as it is, so it has to be a string literal or something else that
  // outlives the table.
  const char* name;
  double weight;
};
// Draws a point on the summed weights and walks along until it falls inside an entry. With mix 8
// and read 1 the total is 9; a draw of 8.4 passes mix, leaves 0.4 and lands on read. The loop
// passes over an entry of weight 0, which is how callers switch an operation off.
const char* choose(std::mt19937_64& rng, const std::vector<Weighted>& table) {
  double total = 0;
  for (const auto& w : table) total += w.weight;
  double x = uniform(rng, 0, total);
  for (const auto& w : table) {
    if (x < w.weight) return w.name;
    x -= w.weight;
  }
  // Reached only when rounding in the subtractions leaves x just past the last entry.
  return table.back().name;
}

// The bound of a list the program gets from the sound server: an engine start's wait for the
// server, its own wait, and a margin for a loaded machine.
constexpr double kServerListBound = 5 + 5 + 5;

// The operations of one device, used from that device's thread alone. They draw from d_.rng, send
// as the device, and report to the model what an answer proves. Those that change the running song
// or its settings hold run_.show_ops from the first request to the last note, so two devices
// cannot interleave such steps. It keeps references, so the Run and the Device have to outlive it.
class Ops {
 public:
  Ops(Run& run, Device& d) : run_(run), d_(d) {}

  HttpResult rest(const std::string& method, const std::string& target, std::string body = {}, double bound = 10,
                  std::string content_type = "application/json") {
    HttpRequest req;
    req.method = method;
    req.target = target;
    req.body = std::move(body);
    req.content_type = std::move(content_type);
    return device_rest(run_, d_, std::move(req), bound);
  }

  // Sends and does not wait: the effect shows up later in the views. A message that could not be
  // sent is logged all the same, marked as not connected, so the log shows each attempt.
  void ws(const std::string& text) {
    const bool sent = d_.ws && d_.ws->send(text);
    run_.log(fmt::format("{} ws {}{}", d_.name, text, sent ? "" : " (not connected)"));
  }

  // The mix this device's own connection last heard, which may lag behind the program. Without a
  // connection, or before the first mix, there is none and the operations that need one do
  // nothing.
  std::optional<nusk_core::audio_types::MixerState> mix() {
    if (d_.ws) {
      auto v = d_.ws->view();
      if (v.mix) return v.mix;
    }
    return std::nullopt;
  }

  // ---- the mix ----

  void mix_change(bool any_bus) {
    auto m = mix();
    // Both lists are drawn from with a modulo below, so neither may be empty.
    if (!m || m->channels.empty() || m->buses.empty()) return;
    auto& rng = d_.rng;
    // Tracks are what the soak can hear: they are picked most of the time.
    std::vector<const ChannelState*> tracks;
    // Ids below kInputChannels are inputs, and the click is left out too.
    for (const auto& c : m->channels)
      if (c.id >= kInputChannels && !c.is_click) tracks.push_back(&c);
    // Four times in five a track; otherwise any channel, which may again be a track. ch refers
    // into m, which lives to the end of the function.
    const ChannelState& ch = !tracks.empty() && chance(rng, 0.8) ? *pick(rng, tracks) : pick(rng, m->channels);
    const uint64_t bus = any_bus ? rng() % m->buses.size() : d_.bus;
    const auto id = ch.id;
    // The six entries for sends and buses weigh 13 together, the four for the master 8.7. A device
    // bound to its own bus has the latter at 0 and sends send_volume in 5 of 13 cases; with
    // any_bus it is 5 of 21.7.
    const char* what = choose(rng, {{"send_volume", 5},
                                    {"send_mute", 3},
                                    {"send_pan", 1},
                                    {"send_hidden", 1},
                                    {"bus_volume", 2},
                                    {"bus_mute", 1},
                                    {"master_volume", any_bus ? 4.0 : 0.0},
                                    {"master_pan", any_bus ? 1.0 : 0.0},
                                    {"mute", any_bus ? 3.0 : 0.0},
                                    {"solo", any_bus ? 0.7 : 0.0}});
    const std::string w = what;
    // Counted before sending, so a change tried without a connection is in the total that report()
    // prints.
    run_.mix_ops++;
    if (w == "send_volume")
      ws(fmt::format(R"({{"type":"SetChannelVolume","channel_id":{},"bus_id":{},"volume":{}}})", id, bus,
                     num(uniform(rng, 0, 1.5))));
    else if (w == "send_mute")
      ws(fmt::format(R"({{"type":"SetChannelSendMute","channel_id":{},"bus_id":{},"mute":{}}})", id, bus,
                     chance(rng, 0.35)));
    else if (w == "send_pan")
      ws(fmt::format(R"({{"type":"SetChannelPan","channel_id":{},"bus_id":{},"pan":{}}})", id, bus,
                     num(uniform(rng, -1, 1))));
    else if (w == "send_hidden")
      ws(fmt::format(R"({{"type":"SetChannelSendHidden","channel_id":{},"bus_id":{},"hidden":{}}})", id, bus,
                     chance(rng, 0.3)));
    else if (w == "bus_volume")
      ws(fmt::format(R"({{"type":"SetBusVolume","bus_id":{},"volume":{}}})", bus, num(uniform(rng, 0.25, 1.5))));
    else if (w == "bus_mute")
      ws(fmt::format(R"({{"type":"SetBusMute","bus_id":{},"mute":{}}})", bus, chance(rng, 0.2)));
    else if (w == "master_volume")
      ws(fmt::format(R"({{"type":"SetMasterVolume","channel_id":{},"volume":{}}})", id,
                     num(chance(rng, 0.15) ? 0.0 : uniform(rng, 0.25, 1.0))));
    else if (w == "master_pan")
      ws(fmt::format(R"({{"type":"SetMasterPan","channel_id":{},"pan":{}}})", id, num(uniform(rng, -1, 1))));
    else if (w == "mute")
      ws(fmt::format(R"({{"type":"SetMute","channel_id":{},"mute":{}}})", id, chance(rng, 0.3)));
    else if (w == "solo")
      ws(fmt::format(R"({{"type":"SetSolo","channel_id":{},"solo":{}}})", id, chance(rng, 0.25)));
  }

  // Effects on a track other than a song's probe, whose effects stay as they are.
  void effects() {
    auto m = mix();
    if (!m) return;
    std::vector<const ChannelState*> targets;
    for (const auto& c : m->channels)
      if (c.id >= kInputChannels && !c.is_click && c.name != "Probe") targets.push_back(&c);
    if (targets.empty()) return;
    auto& rng = d_.rng;
    const ChannelState& ch = *pick(rng, targets);
    // Each effect is drawn by itself, and one that is not drawn is sent as null. All three stay
    // null in 0.4 * 0.5 * 0.6 = 12 % of the messages.
    std::string eq = "null", comp = "null", rev = "null";
    if (chance(rng, 0.6))
      eq = fmt::format(
          R"({{"enabled":{},"low_freq":120.0,"low_gain_db":{},"low_q":0.7,"mid_freq":1000.0,"mid_gain_db":{},"mid_q":1.0,"high_freq":8000.0,"high_gain_db":{},"high_q":0.7}})",
          chance(rng, 0.8), num(uniform(rng, -6, 6)), num(uniform(rng, -6, 6)), num(uniform(rng, -6, 6)));
    if (chance(rng, 0.5))
      comp = fmt::format(
          R"({{"enabled":{},"threshold_db":{},"ratio":{},"attack_ms":10.0,"release_ms":100.0,"knee_db":6.0,"makeup_db":0.0}})",
          chance(rng, 0.8), num(uniform(rng, -30, -6)), num(uniform(rng, 1.5, 6)));
    if (chance(rng, 0.4))
      rev = fmt::format(R"({{"enabled":{},"room_size":{},"damping":0.5,"wet":{},"dry":1.0,"width":1.0}})",
                        chance(rng, 0.8), num(uniform(rng, 0.1, 0.5)), num(uniform(rng, 0.05, 0.4)));
    ws(fmt::format(R"({{"type":"SetChannelEffects","channel_id":{},"effects":{{"eq":{},"compressor":{},"reverb":{}}}}})",
                   ch.id, eq, comp, rev));
  }

  // ---- the transport ----

  void transport(const char* action) {
    // The way and the position are drawn for each action, also where no position is used, so the
    // generator moves on by the same number of draws. Seeks stay at least 4 s before the song's
    // end.
    auto& rng = d_.rng;
    const std::string a = action;
    const bool by_ws = chance(rng, 0.5);
    const double pos = uniform(rng, 0, kSongSecs - 4);
    if (by_ws) {
      if (a == "play") ws(R"({"type":"TransportPlay"})");
      if (a == "stop") ws(R"({"type":"TransportStop"})");
      if (a == "record") ws(R"({"type":"TransportRecord"})");
      if (a == "seek") ws(fmt::format(R"({{"type":"TransportSeek","position_secs":{}}})", num(pos)));
      return;
    }
    std::string body = a == "seek" ? fmt::format(R"({{"action":"seek","position_secs":{}}})", num(pos))
                                   : fmt::format(R"({{"action":"{}"}})", a);
    // Taken before the first request, so that the question about faults at the end covers the
    // whole exchange.
    const auto from = std::chrono::steady_clock::now();
    auto r = rest("POST", "/api/transport", body, 5);
    // Only the HTTP way gets here, as a WebSocket message has no answer to judge. The capture also
    // has to see the program connected; otherwise a refused Record is no surprise.
    if (a == "record" && no_writer_ring(r) && run_.capture && run_.capture->program_connected()) {
      // The capture's view of the program's ports is stale while the server stalls, and a program
      // whose stream was let go refuses Record rightly until its settings are posted again: the
      // refusal counts only when no fault came near and an engine takes a Play, then refuses the
      // Record again.
      const auto play = rest("POST", "/api/transport", R"({"action":"play"})", 5);
      // Play was refused too, so no engine is running and refusing Record was right.
      if (play.status != 200) return;
      const auto again = rest("POST", "/api/transport", R"({"action":"record"})", 5);
      if (no_writer_ring(again) && !run_.faulted(from, std::chrono::steady_clock::now()))
        run_.add_break(7, Symptom::RecordingDeadAfterStall,
                       "Record answered 500 \"" + again.body + "\" while an engine on JACK took a Play");
    }
  }

  // Rests on the program's wording as well as the status, since a 500 can have other causes. If
  // the program's text changes, this has to follow.
  static bool no_writer_ring(const HttpResult& r) {
    return r.status == 500 && r.body.find("No writer ring") != std::string::npos;
  }

  void panic() {
    ws(R"({"type":"Panic"})");
  }

  // ---- the show's song (one multi-step operation at a time) ----

  void load_song() {
    auto songs = run_.model.songs();
    if (songs.empty()) return;
    // songs is this function's own copy, so s stays valid even if the song is deleted while the
    // lock is waited for. The load may then fail, and note_song_load is given the answer either
    // way.
    const auto& s = pick(d_.rng, songs);
    std::lock_guard show(run_.show_ops);
    run_.note_song_load(s.id, rest("POST", "/api/songs/" + s.id + "/load", {}, 30));
  }

  void load_setlist() {
    std::lock_guard show(run_.show_ops);
    // Loads "Gig" in 60 % of cases and "Encore" in the rest, with twice the time a single song
    // gets.
    run_.note_setlist_load(
        rest("POST", std::string("/api/setlists/") + (chance(d_.rng, 0.6) ? "Gig" : "Encore") + "/load", {}, 60));
  }

  // A settings change that rebuilds the engine: another buffer size.
  void config_rebuild() {
    std::lock_guard show(run_.show_ops);
    auto got = rest("GET", "/api/config", {}, 5);
    auto cfg = got.status == 200 ? parse<ServerConfig>(got.body) : std::nullopt;
    if (!cfg) return;
    // Flips between kPeriod and half of it, so each post is a real change; posting the same size
    // again would rebuild nothing new.
    cfg->stream_config.buffer_size = cfg->stream_config.buffer_size == kPeriod ? kPeriod / 2 : kPeriod;
    rest("POST", "/api/config", to_text(*cfg), 30);
  }

  // The running settings saved into the song they belong to.
  void save() {
    std::lock_guard show(run_.show_ops);
    auto id = run_.running_song();
    if (!id) return;
    auto r = rest("PUT", "/api/songs/" + *id + "/save", {}, 10);
    // Only a 200 proves the save. A refusal or a missing answer leaves the model as it was.
    if (r.status == 200) run_.model.mark_saved(*id);
  }

  // An upload to the active song, then its track added to the running settings: only while the
  // active song is the one whose settings run (the upload goes to the active song's folder).
  void upload() {
    // The lock covers everything from the look at the active song to the post of the settings. A
    // song load in between would put the file into one song's folder and the track into another's
    // settings.
    std::lock_guard show(run_.show_ops);
    auto id = run_.active_song_id();
    if (!id || id != run_.running_song()) return;
    auto next = run_.model.next_upload();
    if (!next) return;
    const auto [freq, file] = *next;
    const fs::path local = run_.opt.workdir / "uploads" / file;
    if (!write_sine_wav(local, freq, kSongSecs, kTrackAmp)) return;
    auto [body, type] = upload_body(file, file_bytes(local));
    auto up = rest("POST", "/api/audio/upload", std::move(body), 30, std::move(type));
    // Both outcomes are recorded with their status, but only a 200 goes on to add the track.
    if (up.status == 200 || up.status == 409) run_.model.add_upload({file, *id, up.status});
    if (up.status != 200) return;
    const std::string stored = "backtracks/" + file;
    auto got = rest("GET", "/api/config", {}, 5);
    auto cfg = got.status == 200 ? parse<ServerConfig>(got.body) : std::nullopt;
    if (!cfg) return;
    // Drops 7 characters in front and 4 at the end, 11 together: a name like "upload-12.wav" has
    // 13, keeps 2 and becomes "Up 12". The names next_upload gives have to be longer than 11
    // characters.
    const std::string track = "Up " + file.substr(7, file.size() - 11);
    cfg->file_tracks.push_back({track, stored, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    // Gives the colours as many entries as there are channel names, so the two posted lists have
    // the same length.
    cfg->channel_colors.resize(cfg->channel_names.size());
    auto posted = rest("POST", "/api/config", to_text(*cfg), 30);
    // A refused post (400; 409 or 412 for a copy no longer current) added no track.
    const bool refused = posted.status == 400 || posted.status == 409 || posted.status == 412;
    if (posted.answered() && !refused) run_.model.add_uploaded_track(*id, {stored, freq, false, false});
  }

  // ---- the library ----

  void setlist_edit() {
    // Reads the setlist, changes the copy and puts it back. It does not take show_ops, so a load
    // or delete by another device may fall in between.
    auto got = rest("GET", "/api/setlists/current", {}, 5);
    auto current = got.status == 200 ? parse<Setlist>(got.body) : std::nullopt;
    if (!current) return;
    auto& ids = current->song_ids;
    std::shuffle(ids.begin(), ids.end(), d_.rng);
    // After the shuffle the last entry is a random one. A list of three or fewer is not shortened
    // here, so the setlist does not run empty.
    if (ids.size() > 3 && chance(d_.rng, 0.3)) ids.pop_back();
    if (chance(d_.rng, 0.4)) {
      auto songs = run_.model.songs();
      if (!songs.empty()) {
        const auto& s = pick(d_.rng, songs);
        // An id already in the list is not added a second time.
        if (std::find(ids.begin(), ids.end(), s.id) == ids.end()) ids.push_back(s.id);
      }
    }
    rest("PUT", "/api/setlists/current", to_text(*current), 10);
  }

  void read() {
    static const char* kTargets[] = {"/api/state", "/api/config", "/api/songs", "/api/setlists", "/api/setlists/current",
                                     "/api/devices", "/api/midi/ports"};
    const std::string target = kTargets[d_.rng() % std::size(kTargets)];
    // The device and MIDI port lists ask the sound server, which the program waits for at most
    // 5 s, and wait for an engine start under way, which may have waited as long for it first.
    const bool asks_server = target == "/api/devices" || target == "/api/midi/ports";
    // The two lists that ask the sound server get 5 + 5 + 5 = 15 s, the other reads 5 s.
    rest("GET", target, {}, asks_server ? kServerListBound : 5);
  }

 private:
  Run& run_;
  Device& d_;
};

}  // namespace

// Called before each operation, so a device whose connection dropped, with a restart of the
// program for example, comes back by itself. On failure d.ws stays empty and the next turn tries
// again.
void connect(Run& run, Device& d) {
  if (d.ws && d.ws->open()) return;
  if (d.ws) {
    // The names heard on the old connection would go with it. They are kept in d.completed, which
    // final_checks joins with the last view to look for each announced take.
    auto old = d.ws->view();
    d.completed.insert(d.completed.end(), old.completed_files.begin(), old.completed_files.end());
    d.ws.reset();
  }
  WsOptions o;
  o.address = d.address;
  // An empty scope marks the engineer and the librarian; the name tells them apart.
  o.approver = d.scope.empty() && d.name != kLibrarian;  // the engineer approves
  if (!d.scope.empty()) {
    o.origin = origin_of(run, d);
    // A device that was given a token shows it; one without asks by scope and bus, as in
    // "scope=stage&bus=2", and waits below for the approval.
    if (d.token && run.access_on())
      o.query = "token=" + *d.token;
    else
      o.query = "scope=" + d.scope + "&bus=" + std::to_string(d.bus);
  }
  auto ws = std::make_unique<WsClient>(o);
  if (!ws->wait_connected()) {
    run.log(fmt::format("{} cannot connect: {}", d.name, ws->error()));
    return;
  }
  // Only a device that asked without a token waits, for whichever comes first of a token, a
  // refusal or a mix, and at most 20 s. If none comes, the connection is kept all the same.
  if (!d.scope.empty() && run.access_on() && !(d.token && o.query.starts_with("token="))) {
    // Admitted by the engineer's approval (or turned away).
    ws->wait_for([](const View& v) { return v.token || v.denied || v.mix; }, 20);
    auto v = ws->view();
    // Kept in the device, so that later connections and each request through device_rest carry it.
    if (v.token) d.token = v.token;
    if (v.denied) run.log(fmt::format("{} turned away: {}", d.name, *v.denied));
  }
  run.log(fmt::format("{} connected{}", d.name, d.scope.empty() ? "" : " (" + d.scope + ")"));
  d.ws = std::move(ws);
}

// Away from loopback the origin is the program's own address. On loopback with access control each
// device gets a host with its own name, so two of them do not share an origin; without access
// control there is none, and callers leave the header out.
std::string band_origin(const std::string& address, bool access_on, const std::string& name) {
  if (address != kLoopback) return fmt::format("http://{}:3001", address);
  return access_on ? fmt::format("http://{}.stage.invalid", name) : std::string();
}

std::string origin_of(const Run& run, const Device& d) {
  return d.scope.empty() ? std::string() : band_origin(d.address, run.access_on(), d.name);
}

// Gives each HTTP request the same address and origin the device's WebSocket uses, and the token
// once there is one. Without either, as for the engineer, the request goes out with no added
// headers.
HttpResult device_rest(Run& run, const Device& d, HttpRequest req, double bound) {
  req.address = d.address;
  if (const std::string origin = origin_of(run, d); !origin.empty()) req.headers.push_back({"Origin", origin});
  if (d.token) req.headers.push_back({"Authorization", "Bearer " + *d.token});
  return run.rest(d.name, std::move(req), bound);
}

// One turn is: take the shared lock, connect if needed, do one weighted operation, let go, pause.
// Who the device is decides the table it draws from.
void run_device(Run& run, Device& d) {
  Ops ops(run, d);
  while (!run.stopping.load()) {
    {
      std::shared_lock q(run.quiesce, std::defer_lock);
      // Devices share this lock, and whoever takes it exclusively gets a moment with no operation
      // under way. Waiting only 1 s at a time lets the loop notice stopping even while the lock is
      // held for long.
      if (!q.try_lock_for(std::chrono::seconds(1))) continue;
      // The soak may have ended during the wait for the lock.
      if (run.stopping.load()) break;
      connect(run, d);
      run.ops++;
      const bool engineer = d.scope.empty();
      const bool open = !run.access_on();
      if (d.name == kLibrarian) {
        librarian_op(run, d);
      } else if (engineer && d.ws && d.ws->view().panic && chance(d.rng, 0.7)) {
        // Seven turns in ten a panic is cleared first; in the others the engineer carries on with
        // an ordinary operation while it lasts.
        ops.ws(R"({"type":"ClearPanic"})");
      } else if (engineer) {
        // The weights sum to 82.9: mix comes up in about 36 % of turns, play in 11 %, a
        // stale_settings in 0.6 %. A name added here needs its branch below, or it ends up as a
        // read.
        const std::string op = choose(d.rng, {{"mix", 30},      {"effects", 5},   {"play", 9},     {"stop", 3},
                                              {"seek", 4},      {"record", 3},    {"panic", 0.6},  {"load_song", 6},
                                              {"load_setlist", 1.5}, {"config", 1.5}, {"save", 3}, {"create", 1.5},
                                              {"rename", 2},    {"duplicate", 2}, {"delete", 2},   {"upload", 1},
                                              {"setlist", 2},   {"stale_setlist", 0.8}, {"read", 4},
                                              {"stale_settings", 0.5}, {"stale_setlist_copy", 0.5}});
        if (op == "mix") ops.mix_change(true);
        else if (op == "effects") ops.effects();
        else if (op == "play" || op == "stop" || op == "seek" || op == "record") ops.transport(op.c_str());
        else if (op == "panic") ops.panic();
        else if (op == "load_song") ops.load_song();
        else if (op == "load_setlist") ops.load_setlist();
        else if (op == "config") ops.config_rebuild();
        else if (op == "save") ops.save();
        else if (op == "create") create_song(run, d);
        else if (op == "rename") rename_song(run, d);
        else if (op == "duplicate") duplicate_song(run, d);
        else if (op == "delete") delete_song(run, d);
        else if (op == "upload") ops.upload();
        else if (op == "setlist") ops.setlist_edit();
        else if (op == "stale_setlist") run.stale_setlist(d, false);
        else if (op == "stale_settings" || op == "stale_setlist_copy") {
          // These two get the show lock from here, while the members of Ops take it themselves.
          std::lock_guard show(run.show_ops);
          if (op == "stale_settings") run.stale_settings(d, false);
          else run.stale_setlist_copy(d, false);
        }
        else ops.read();
      } else if (d.scope == "stage") {
        // With access control on, mix has weight 0 and the stage device keeps to the transport and
        // reads.
        const std::string op = choose(d.rng, {{"play", 4}, {"stop", 1}, {"seek", 2}, {"read", 2}, {"mix", open ? 4.0 : 0.0}});
        if (op == "read") ops.read();
        else if (op == "mix") ops.mix_change(true);
        else ops.transport(op.c_str());
      } else {
        const std::string op = choose(d.rng, {{"mix", 8}, {"read", 1}});
        // A band member changes its own bus; with access control off, three changes in ten may
        // touch any bus and the master.
        if (op == "mix") ops.mix_change(open && chance(d.rng, 0.3));
        else ops.read();
      }
    }
    // 150 to 899 ms, drawn from the device's own generator. The pause lies outside the lock, so it
    // does not hold up whoever wants the devices quiet, and it is slept in slices of 20 ms so that
    // stopping is noticed quickly.
    const auto think = std::chrono::milliseconds(150 + d.rng() % 750);
    const auto until = Clock::now() + think;
    while (!run.stopping.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace nusk_soak
