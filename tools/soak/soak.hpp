#pragma once
// One soak run: the program on a JACK dummy server of the soak's own, K simulated devices acting
// on it, faults injected at seeded moments, and the invariants checked while it runs and after.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json/json.hpp"
#include "soak/capture.hpp"
#include "soak/known_faults.hpp"
#include "soak/library.hpp"
#include "soak/net.hpp"

namespace nusk_core::songs {
struct Song;
}

namespace nusk_core::types {
struct ServerConfig;
}

namespace nusk_test {
class JackDummyServer;
}

namespace nusk_soak {

constexpr int kInvariants = 9;
// The prefix of the soak's own JACK server's name, which ends in the process id: a JACK server's
// name is one for the whole machine (its sockets lie under /dev/shm), so soaks run side by side in
// other network namespaces never share one.
constexpr const char* kJackPrefix = "nusk-soak-";
constexpr const char* kCaptureName = "nusk-soak-ears";
constexpr uint64_t kCacheBudgetMb = 64;
constexpr double kStateBound = 1.0;  // invariant 1: the engineer's state answers within this, in s

inline void sleep_secs(double s) {
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(s * 1000)));
}

// A whole file's bytes, or "" when it cannot be read (gone, not a regular file, over 64 MiB).
std::string file_bytes(const fs::path& p);

// What a take's WAV header says, beside the file's size.
struct WavCheck {
  bool readable = false;  // a RIFF/WAVE header with a data chunk
  uint64_t size = 0;      // the file's size
  uint64_t riff = 0, data = 0, data_offset = 0;
  uint32_t bytes_per_sec = 0;
};
WavCheck read_wav(const fs::path& p);

struct Options {
  uint64_t seed = 1;
  double seconds = 60;
  int devices = 4;
  std::optional<bool> access;  // nothing: from the seed
  fs::path kivo;               // the program
  fs::path workdir;            // the run's folder
  bool keep = false;           // keep the run's folder after a run that held
  bool ctest = false;          // exit 77 when jackd cannot start (fail under CI=true)
  std::string command;         // the command line, for the reproduction line
};

struct Break {
  int invariant;
  Symptom symptom;
  double at;  // seconds since the run started
  std::string detail;
};

// A span of time in which something was deliberately down or stalled.
struct Span {
  std::chrono::steady_clock::time_point from, to;
  std::string kind;
};

class Program {
 public:
  // Starts the program with the run's environment (`extra`: "NAME=value" entries set on top of
  // it); false when it could not be run.
  bool start(const fs::path& kivo, const fs::path& home, const fs::path& log, const std::string& jack_name,
             const std::vector<std::string>& extra = {});
  // Waits until GET /api/state answers and the log says start-up is complete.
  bool wait_ready(double secs);
  void kill9();
  // Waits at most `secs` for the program to end by itself: its wait status, or nothing while it runs.
  std::optional<int> wait_exit(double secs);
  // SIGTERM and a bounded wait; the wait status, or nothing when it did not end (it is then killed).
  std::optional<int> terminate(double secs);
  bool alive();
  // How the program ended when it has (its status left to collect); nothing while it runs.
  std::optional<std::string> ended() const;
  pid_t pid() const { return pid_; }
  uint64_t rss_kb() const;
  std::string log_tail(size_t lines) const;
  // Which of `needles` the log holds, read once: the lowest index among those it holds (the list
  // is in order of precedence), or needles.size() when it holds none.
  size_t log_holds(std::initializer_list<std::string_view> needles) const;

 private:
  pid_t pid_ = 0;
  fs::path log_;
};

// A wait status as the soak's lines name it: "status N" for an exit, "signal N" otherwise.
std::string wait_status_text(int status);

struct Device;

class Run {
 public:
  explicit Run(Options o);
  ~Run();
  // The whole run; the process's exit status.
  int execute();

  // ---- shared with the devices ----
  double now_secs() const;
  void log(const std::string& line);
  void add_break(int invariant, Symptom s, std::string detail);
  void count_check(int invariant);
  // A request as a device (or the soak itself) makes it: timed, checked against its bound (7) unless
  // a fault excuses it. `who` names the device in the log.
  HttpResult rest(const std::string& who, HttpRequest req, double bound);
  bool access_on() const { return access_; }
  // True when a fault was under way between `from` and `to`, or ended less than a second before.
  bool faulted(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) const;
  std::optional<std::string> active_song_id();
  // The song whose settings run, as the loads left it: the program runs the settings of the song
  // it loaded (or restored at its start) last, whatever the setlist names as its active song
  // since (a whole-setlist PUT may name another). Nothing when a load's outcome is not known.
  std::optional<std::string> running_song() const;
  // After a song load's answer: 200 runs the song, 404 changes nothing, any other leaves it unknown.
  void note_song_load(const std::string& id, const HttpResult& r);
  // After a setlist load's answer: 200 runs the setlist's active song when it reads, otherwise the
  // next song in the setlist's order that reads, wrapping round; 404 changes nothing; any other
  // answer (500: the engine's rebuild failed, its song staying active) leaves it unknown.
  void note_setlist_load(const HttpResult& r);
  // Whether a song's file reads, as far as the soak knows: not deleted, not cut short by the soak
  // now, not an id the soak made up (a song the program made itself, "My Song", reads).
  bool song_reads(const std::string& id) const;
  // The song whose file the soak cut short before the last start, until it is repaired.
  std::optional<std::string> broken_song_id() const;
  bool is_broken(const std::string& id) const { return broken_song_id() == id; }
  // An id the soak sent in a setlist that names no song.
  void note_made_up(const std::string& id);
  bool made_up(const std::string& id) const;
  // A device reads the current setlist, a song of it is deleted through the program, and the
  // device sends its old copy back (setlists.cpp); with `check` (the devices paused) the current
  // setlist is looked at at once.
  void stale_setlist(Device& d, bool check);
  // A device reads the running settings or the current setlist, a second screen of it loads a
  // song (or creates one), and the device sends its copy back as it read it (stale_copies.cpp);
  // with `check` (the devices paused) what the second screen changed is looked at at once. The
  // caller holds `show_ops`.
  void stale_settings(Device& d, bool check);
  void stale_setlist_copy(Device& d, bool check);
  // After a rename answered 200: the song's name as the program holds it now (another rename of
  // it may have raced this one) goes into the model; `name` when the song is gone meanwhile.
  void settle_rename(const std::string& who, const std::string& id, const std::string& name);

  Options opt;
  fs::path home;
  LibraryModel model;
  std::unique_ptr<Capture> capture;
  std::shared_timed_mutex quiesce;  // devices hold it shared for an operation; checks take it whole
  // One multi-step show operation (load, config post, save, a stale copy sent back) at a time;
  // held across the operation's HTTP requests, each ended by its own bound.
  std::mutex show_ops;
  std::atomic<bool> stopping{false};
  std::atomic<uint64_t> names{0};   // for unique names of new songs
  std::atomic<uint64_t> ops{0};
  std::atomic<uint64_t> mix_ops{0};

 private:
  bool start_program(const char* why);
  void monitor();
  void checkpoint();
  void fault(const std::string& kind);
  size_t begin_span(const std::string& kind);
  void end_span(size_t i);
  // kill -9 of the program, its clients' announcements kept; `clients_noted` when the capture
  // has been told of the program's clients already.
  void kill_program(bool clients_noted = false);
  // The program started again after kill_program (the span ends), `before_checks` run, then the
  // library checked; false when it did not come up.
  bool restart_killed(size_t span, const std::function<void()>& before_checks = {});
  // kill -9 a few milliseconds into the DELETE of a song with many files; after the restart the
  // song is whole or gone.
  void kill_during_delete();
  // kill -9 while a template and the setlist in use are being renamed (renames.cpp); after the
  // restart the template is listed once and the program opens the setlist with all its songs.
  void kill_during_renames();
  // Now and then, while the program is down, a copy by hand of the soak's template file (renames.cpp).
  void copy_template_by_hand();
  // Invariant 5 after a restart: every template file the soak copied is there, and no two template
  // files hold one id.
  void check_template_files();
  // Invariant 5: every upload answered 200 is in its song's folder, every 409 kept nowhere.
  void check_uploads(const std::map<std::string, std::vector<std::string>>& where);
  // `engine_back`: the JACK server runs again, so an answered post must bring the engine onto it.
  void post_running_config(const std::string& why, bool engine_back = true);
  // The environment entries every start of the program gets on top of the soak's: the shim that
  // holds a delete's move aside while the soak's flag file exists (show_races.cpp).
  std::vector<std::string> program_env() const;
  void find_slow_rename_shim();
  // The broken start (broken_start.cpp): before a restart, the active song's file cut short (true
  // when it was); after the start, the devices go on while the soak stops, panics and posts the
  // settings, then puts the good bytes back and does it again.
  bool break_active_song();
  void broken_start_window();
  void repair_broken_song();
  bool is_broken_file(const fs::path& p) const;
  // The song file holding `id` (found by reading each song folder's file) with the bytes read
  // from it, or nothing.
  struct SongFile {
    fs::path path;
    std::string bytes;
  };
  std::optional<SongFile> song_file_of(const std::string& id) const;
  // Invariant 5 with the devices paused: the current setlist's active song is one the library has
  // (or none); a repaired song's stored mix is as it was until its own load.
  void check_active_song();
  void check_repaired();
  // Stop, Panic and ClearPanic, and a settings post, as the engineer does between songs.
  void stop_panic_post(WsClient& ws, const std::string& when);
  // A page from elsewhere on this computer (on loopback and by its own address), a trailer past
  // its bound, and heads and trailers of many fields (elsewhere.cpp, fields.cpp, invariant 9).
  void page_from_elsewhere();
  bool excused(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to,
               double& extra) const;
  // The probes (probes.cpp): operations where a rebuild meets another command, with the devices
  // paused.
  void probe(const std::string& kind);
  void probe_panic_rebuild();
  void probe_record_at_rebuild();
  void probe_mix_during_stall();
  void probe_seek_then_play();
  void probe_panic_during_stall();
  void probe_delete_during_take();
  void probe_seek_race();
  void probe_second_copy();
  void probe_take_end_in_slow_delete();
  // Panic, then Play from another screen of a song with MIDI (panic_midi.cpp): no note-on reaches
  // the capture while panic is on, and the notes come again after ClearPanic (invariant 3).
  void probe_panic_midi();
  // A JACK stall while the screens list the devices and press Play, then a switch to the virtual
  // device (stalls.cpp, invariant 7).
  void probe_stall_with_listings();
  // The running song when it `fits`, else one of the soak's songs that fits, loaded now; nothing
  // when none could be.
  std::optional<SongModel> run_song(const std::function<bool(const SongModel&)>& fits);
  // A song with backing tracks in its folder: 24 s long.
  static bool song_with_tracks(const SongModel& s);
  // Whether the program's engine plays on the JACK server now (its outputs reach the capture).
  bool audio_on_jack() const;
  // Invariant 3 while panic is on: every output silent between `from` and `to`.
  void check_silence_in_panic(Clock::time_point from, Clock::time_point to, const std::string& after);
  // A settings post that rebuilds the engine (the other buffer size).
  HttpResult post_rebuilding_config(const std::string& who);
  // Stop, then wait until `ws` shows no take running and `settle_secs` more for the take's
  // completion to reach the screens.
  void stop_and_end_take(WsClient& ws, double settle_secs);
  void final_checks();
  void check_convergence();
  void check_takes();
  void check_library(bool after_restart);
  void check_temporaries();
  // Invariant 7 once the devices have stopped: the stalled reader's address opens every place
  // it may hold (when it is a network address: this computer's own are never counted).
  void check_slow_reader_places();
  // The device without rights (rightless.cpp): a burst of knocks, then a flood of upgrades with a
  // body, heads held open and knocks with an unended message, while a band device of the soak's
  // own is never refused (invariant 7).
  void rightless_device();
  int report();

  std::chrono::steady_clock::time_point t0_;
  std::mutex log_mu_;
  FILE* log_file_ = nullptr;
  mutable std::mutex mu_;
  std::vector<Break> breaks_;
  std::vector<Span> spans_;
  std::array<uint64_t, kInvariants + 1> checks_{};
  std::array<std::string, kInvariants + 1> skipped_;
  bool access_ = false;
  std::unique_ptr<nusk_test::JackDummyServer> jack_;
  std::string no_jack_;  // why the audio invariants are skipped
  Program program_;
  int starts_ = 0;
  std::atomic<uint64_t> peak_rss_kb_{0};
  std::atomic<bool> program_down_{false};
  std::atomic<bool> program_died_{false};  // it ended without the soak's signal: the run stops
  std::vector<std::unique_ptr<Device>> devices_;
  std::thread monitor_;
  std::vector<std::thread> helpers_;  // faults that run beside the devices
  // When each kill -9 came, on the clock of the files' times: a take's last write is judged against
  // them like with like, also when the machine was frozen between the take and the check (the
  // steady clock stands still then, the wall clock does not).
  std::vector<fs::file_time_type> kills_;
  std::vector<std::string> announced_;  // every file a RecordingCompleted named
  std::mt19937_64 rng_;
  std::vector<std::pair<double, std::string>> faults_done_;
  std::set<std::string> inv5_seen_;
  std::mutex rename_mu_;  // a rename's read-back and model update, one at a time
  int template_copies_ = 0;  // the copies of the soak's template made by hand ("Soak Copy <n>")
  mutable std::mutex running_mu_;
  std::optional<std::string> running_song_;  // see running_song()
  std::mutex rightless_mu_;                       // one approval of the band device of the check
  std::optional<std::string> band_check_token_;  // its token, kept for every later flood
  // The broken start: the song cut short, its good bytes, until the repair.
  struct BrokenSong {
    std::string id, name;
    fs::path file;
    std::string good;
  };
  mutable std::mutex broken_mu_;
  std::optional<BrokenSong> broken_;
  int kill_restarts_ = 0;
  // Songs repaired by hand whose own load has not come yet: the mix and tracks their file held
  // (guarded by running_mu_, like the running song).
  struct RepairedSong {
    std::string id, name;
    MixerState mix;
    std::vector<std::string> tracks;
  };
  std::vector<RepairedSong> repaired_;
  std::set<std::string> made_up_ids_;  // guarded by running_mu_
  fs::path slow_rename_shim_;  // the shim library, when built
  fs::path slow_flag_;         // while this file exists the shim holds a delete's move aside
  int second_copies_ = 0;
  friend struct Device;
  friend void run_device(Run&, Device&);
  friend void run_slow_reader(Run&, Device&);
};

// A simulated device: the engineer on loopback (index 0) or a phone with a scope.
struct Device {
  int index = 0;
  std::string name;      // "engineer", "phone1" …
  std::string scope;     // "" for the engineer, "stage" or "musician"
  uint64_t bus = 0;      // the musician's bus (1..3)
  std::mt19937_64 rng;
  std::unique_ptr<WsClient> ws;
  std::optional<std::string> token;
  std::thread thread;
  std::vector<std::string> completed;  // what earlier connections' RecordingCompleted named
  std::string address = kLoopback;     // where it connects from (and to)
};

void run_device(Run& run, Device& d);
// The Origin a band device sends from `address` (none: ""): its own page's, which the program
// serves, from a network address; from loopback a page elsewhere (`name`.stage.invalid) under
// access control, where it is another device that knocks; none with access control off, where
// the program refuses a page from elsewhere on this computer and the device acts like the
// engineer's.
std::string band_origin(const std::string& address, bool access_on, const std::string& name);
std::string origin_of(const Run& run, const Device& d);
// Connects the device (again) when its connection is gone; a phone under access control knocks,
// waits for the engineer's approval and keeps the token.
void connect(Run& run, Device& d);

// A request as the device makes it (its Origin and token when it has them), through Run::rest.
HttpResult device_rest(Run& run, const Device& d, HttpRequest req, double bound);

// What an answer of 200 holds, read as a T; nothing for any other answer or body.
template <class T>
std::optional<T> answer_as(const HttpResult& r) {
  if (r.status != 200) return std::nullopt;
  auto v = nusk_core::json::parse<T>(r.body);
  if (!v.ok()) return std::nullopt;
  return std::move(*v);
}

// The mix without the meters, which change with every cycle.
inline MixerState without_peaks(MixerState m) {
  for (auto& c : m.channels) c.peak_l = c.peak_r = 0;
  return m;
}

// The body of POST /api/songs for a new song of that name (from the built-in duo template).
std::string new_song_body(const std::string& name);
// The song an answer of POST /api/songs made, put in the model as one of the soak's (the devices
// may delete it); nothing when none was made.
std::optional<SongModel> note_new_song(LibraryModel& model, const HttpResult& answer);
// The track files a stored song names, in its order.
std::vector<std::string> track_files(const nusk_core::songs::Song& s);

// The multipart body of an upload of `content` under the file name `file`, and its content type.
std::pair<std::string, std::string> upload_body(const std::string& file, const std::string& content);

// The library operations any device with the rights may make, the model told of each answered one.
void create_song(Run& run, Device& d);
void rename_song(Run& run, Device& d);
void duplicate_song(Run& run, Device& d);
void delete_song(Run& run, Device& d);

// The second device on the library (loopback, like the engineer): creates, renames, duplicates
// and deletes songs and uploads files at the same time as the engineer, and races an upload
// against a rename, a delete or a copy of the song it goes to.
constexpr const char* kLibrarian = "librarian";
void librarian_op(Run& run, Device& d);

// A phone that stops reading with queries queued (slow_reader.cpp): again and again it asks for
// the state on a connection whose client reads nothing, until the replies pass what the sockets
// hold, as a phone on a fading radio or sent to the background would. The program's send deadline
// must close it (invariant 7). It connects from this computer's network address when it has one,
// so that the program counts it as another device; loopback otherwise.
constexpr const char* kSlowReader = "slowreader";
void run_slow_reader(Run& run, Device& d);
// The count-in before a Play at a place past it, in seconds: two bars at the song's first tempo
// (the soak's tempo maps start at 120 bpm in 4/4); 0 without a tempo.
double count_in_secs(const nusk_core::types::ServerConfig& cfg);

// This computer's first IPv4 address on an interface that is up and not loopback; "127.0.0.1"
// when it has none.
std::string network_address();

// Heads and trailers of thousands of fields from the phones' side (fields.cpp, invariant 9), with
// `n` in the names of what they would make.
void many_fields(Run& run, uint64_t n);

}  // namespace nusk_soak
