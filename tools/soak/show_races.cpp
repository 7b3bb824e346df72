// Two probes of this round's show, each with the devices paused. A Seek and a Play or Record sent
// within a millisecond from two screens (invariant 3): whichever the program takes first, the
// transport ends up playing at, or counting in to, the sought place, never from the top. And a
// take that ends at its song's end while a slowed delete holds the library (invariants 1 and 4):
// the meters keep coming, and the take's completion follows once the delete is over.
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/json/json.hpp"
#include "core/library_json.hpp"
#include "core/songs.hpp"
#include "core/types.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

constexpr double kMeterGap = 1.0;      // invariant 1: the longest wait for the next meter frame
constexpr double kSlowDeleteHold = 2.5;  // how long the delete is held after the take's end
constexpr double kRecordFromEnd = 2.5;   // the take's last seconds, before the song's end

std::optional<nusk_core::types::ServerConfig> running_config(Run& run) {
  return answer_as<nusk_core::types::ServerConfig>(run.rest("probe", request("GET", "/api/config"), 5));
}

// The longest wait for a meter frame between `from` and `to` (counting the ends).
double longest_gap(const std::vector<Clock::time_point>& times, Clock::time_point from, Clock::time_point to) {
  Clock::time_point last = from;
  double gap = 0;
  for (const auto t : times) {
    if (t < from || t > to) continue;
    gap = std::max(gap, std::chrono::duration<double>(t - last).count());
    last = t;
  }
  return std::max(gap, std::chrono::duration<double>(to - last).count());
}

}  // namespace

void Run::find_slow_rename_shim() {
  // Built beside this tool.
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
  const fs::path shim = fs::path(self).parent_path() / "libnusk-soak-slow-rename.so";
  std::error_code ec;
  if (!fs::exists(shim, ec)) return;
  slow_rename_shim_ = shim;
  slow_flag_ = fs::absolute(opt.workdir / "slow-delete.flag", ec);
  fs::remove(slow_flag_, ec);  // one a run cut short left behind would hold every delete
}

std::vector<std::string> Run::program_env() const {
  if (slow_rename_shim_.empty()) return {};
  // A sanitized program checks that its runtime comes first among the libraries it loads: not so
  // with a library preloaded. Its other options stay as they are.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {"LD_PRELOAD=" + slow_rename_shim_.string(), "NUSK_SOAK_SLOW_RENAME=" + slow_flag_.string(),
          std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
}

std::optional<SongModel> Run::run_song(const std::function<bool(const SongModel&)>& fits) {
  if (const auto running = running_song())
    if (auto song = model.song(*running); song && !song->deleted && fits(*song)) return song;
  auto songs = model.songs();
  std::erase_if(songs, [&](const SongModel& s) { return !fits(s) || is_broken(s.id); });
  if (songs.empty()) return std::nullopt;
  const SongModel& s = songs[rng_() % songs.size()];
  const auto loaded = rest("probe", request("POST", "/api/songs/" + s.id + "/load"), 30);
  note_song_load(s.id, loaded);
  if (loaded.status != 200) return std::nullopt;
  sleep_secs(0.5);
  return s;
}

bool Run::song_with_tracks(const SongModel& s) { return !s.tracks.empty() && !s.files_deleted; }

void Run::probe_seek_race() {
  WsClient a(WsOptions{}), b(WsOptions{});
  const auto ready = [](WsClient& ws) {
    return ws.wait_connected() && ws.wait_for([](const View& v) { return v.mix.has_value(); }, 5);
  };
  if (!ready(a) || !ready(b)) return;
  stop_and_end_take(a, 0.3);
  const auto song = run_song(song_with_tracks);
  const auto cfg = running_config(*this);
  if (!song || !cfg) return;
  const double count_in = count_in_secs(*cfg);
  if (count_in <= 0) {
    log("probe seek_race skipped: the running song has no tempo (no count-in)");
    return;
  }
  rest("probe", request("POST", "/api/transport", R"({"action":"seek","position_secs":0})"), 5);
  sleep_secs(0.3);
  const double target = 8 + static_cast<double>(rng_() % 6000) / 1000;
  const bool record = rng_() % 3 == 0;
  const bool seek_first = rng_() % 2 == 0;
  const std::string seek = fmt::format(R"({{"type":"TransportSeek","position_secs":{:.3f}}})", target);
  const std::string go = record ? R"({"type":"TransportRecord"})" : R"({"type":"TransportPlay"})";
  const size_t errors_before = a.view().errors.size() + b.view().errors.size();
  const size_t announced_before = a.view().completed_files.size();
  // Two screens, one frame each, sent together: which of the two the program takes first is its own.
  const auto race = Clock::now();
  if (seek_first) {
    a.send(seek);
    b.send(go);
  } else {
    b.send(go);
    a.send(seek);
  }
  log(fmt::format("probe: a Seek to {:.2f} s and a {} from two screens within a millisecond ({} sent first), '{}'",
                  target, record ? "Record" : "Play", seek_first ? "the Seek" : "the other", song->name));
  // Past the count-in, where the transport runs now: the next position after that.
  std::this_thread::sleep_until(race + std::chrono::milliseconds(static_cast<int64_t>((count_in + 1.2) * 1000)));
  const auto mark = Clock::now();
  a.wait_for([&](const View& v) { return v.position_at > mark || !v.playing; }, 3);
  const View v = a.view();
  const double since = std::chrono::duration<double>(Clock::now() - race).count();
  const size_t errors = a.view().errors.size() + b.view().errors.size();
  if (!v.playing && errors > errors_before) {
    log("probe check skipped: the " + std::string(record ? "Record" : "Play") + " was refused");
  } else if (v.playing && v.position_at <= mark) {
    log("probe check skipped: no position came after the count-in");
  } else {
    ++checks_[3];
    const bool counting_in = v.preroll && std::abs(v.preroll_target - target) < 0.05;
    const bool at_place = !v.preroll && v.position >= target - 0.25 && v.position <= target + since + 0.3;
    log(fmt::format("check: {:.1f} s after the race the transport is at {:.2f} s (count-in {}), the sought place "
                    "{:.2f} s",
                    since, v.position, v.preroll, target));
    if (!v.playing || !(counting_in || at_place))
      add_break(3, Symptom::SeekAndPlayRaceLost,
                fmt::format("a Seek to {:.2f} s and a {} from two screens within a millisecond ({} sent first): "
                            "{:.1f} s later the transport is {} at {:.2f} s (count-in {} to {:.2f} s), not playing at "
                            "or counting in to the sought place",
                            target, record ? "Record" : "Play", seek_first ? "the Seek" : "the other", since,
                            v.playing ? "playing" : "stopped", v.position, v.preroll, v.preroll_target));
  }
  stop_and_end_take(a, 0.5);
  const auto files = a.view().completed_files;
  announced_.insert(announced_.end(), files.begin() + static_cast<std::ptrdiff_t>(announced_before), files.end());
}

void Run::probe_take_end_in_slow_delete() {
  if (slow_rename_shim_.empty()) {
    log("probe take_slow_delete skipped: the slowed delete's library is not built");
    return;
  }
  WsOptions o;
  o.record_binary = true;
  WsClient ws(o);
  if (!ws.wait_connected() || !ws.wait_for([](const View& v) { return v.mix.has_value(); }, 5)) return;
  stop_and_end_take(ws, 0.3);
  const auto song = run_song(song_with_tracks);
  const auto cfg = running_config(*this);
  if (!song || !cfg) return;
  // The song the delete takes, made for it.
  const auto made =
      note_new_song(model, rest("probe", request("POST", "/api/songs", new_song_body(fmt::format("Slow {}", ++names))), 10));
  if (!made) return;
  const SongModel& m = *made;
  // A take of the song's last seconds (after its count-in), which the song's end ends.
  const double from = kSongSecs - kRecordFromEnd;
  rest("probe", request("POST", "/api/transport", fmt::format(R"({{"action":"seek","position_secs":{}}})", from)), 5);
  const size_t announced_before = ws.view().completed_files.size();
  const auto record_sent = Clock::now();
  const auto recorded = rest("probe", request("POST", "/api/transport", R"({"action":"record"})"), 5);
  if (recorded.status != 200) {
    log("probe: Record refused (" + recorded.body + "), nothing to judge");
    return;
  }
  const double count_in = count_in_secs(*cfg);
  if (!ws.wait_for(
          [&](const View& v) {
            return v.recording && v.position_at > record_sent && !v.preroll && v.position >= from - 0.05;
          },
          count_in + 6)) {
    log("probe check skipped: the take did not get past its count-in");
    stop_and_end_take(ws, 0.5);
    return;
  }
  // The delete, held in its move aside (under the song-index lock) while the flag file exists.
  const fs::path held = slow_flag_.string() + ".held";
  std::error_code ec;
  fs::remove(held, ec);
  std::ofstream(slow_flag_).put('1');
  HttpResult deleted;
  std::thread deleting([&] { deleted = rest("probe", request("DELETE", "/api/songs/" + m.id + "?delete_files=true"), 60); });
  const auto release = [&] {
    fs::remove(slow_flag_, ec);
    deleting.join();
    if (deleted.status == 200) model.mark_deleted(m.id, true);
  };
  const auto asked = Clock::now();
  while (!fs::exists(held, ec) && Clock::now() - asked < std::chrono::seconds(5)) sleep_secs(0.01);
  if (!fs::exists(held, ec)) {
    log("probe check skipped: the delete was not held in its move aside");
    release();
    stop_and_end_take(ws, 0.5);
    return;
  }
  const auto held_at = Clock::now();
  const bool ended = ws.wait_for([](const View& v) { return !v.playing; }, kRecordFromEnd + 5);
  log(fmt::format("probe: the take of '{}' {} at its song's end while the delete of '{}' holds the library", song->name,
                  ended ? "ended" : "did not end", m.name));
  sleep_secs(kSlowDeleteHold);
  const auto released = Clock::now();
  release();
  const bool completed = ws.wait_for(
      [&](const View& v) { return v.completed_files.size() > announced_before; }, 15);
  const View v = ws.view();
  announced_.insert(announced_.end(), v.completed_files.begin() + static_cast<std::ptrdiff_t>(announced_before),
                    v.completed_files.end());
  log(fmt::format("probe: the delete answered {} after {:.1f} s held; the take {}", deleted.status,
                  std::chrono::duration<double>(released - held_at).count(),
                  completed ? "was announced" : "was not announced"));
  if (!ended || faulted(held_at, released)) return;
  // The meters: coming before the hold (an engine runs), and on through it.
  size_t before = 0;
  for (const auto t : v.binary_times) before += t > held_at - std::chrono::seconds(1) && t <= held_at;
  if (before >= 3) {
    ++checks_[1];
    const double gap = longest_gap(v.binary_times, held_at, released);
    if (gap > kMeterGap)
      add_break(1, Symptom::MetersStalledAtTakeEnd,
                fmt::format("no meter frame came for {:.2f} s while a take of '{}' ended at its song's end and a "
                            "delete held the library",
                            gap, song->name));
  } else {
    log("probe meter check skipped: no meters came before the delete was held");
  }
  ++checks_[4];
  if (!completed)
    add_break(4, Symptom::TakeNotAnnounced,
              fmt::format("the take of '{}', ended at its song's end while a delete held the library, was never "
                          "announced (15 s after the delete was over)",
                          song->name));
}

}  // namespace nusk_soak
