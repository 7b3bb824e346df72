// The broken start: before a restart the active song's file is cut short, as a disk that filled
// or a copy cut off leaves it. The program comes up with it (it restores the next song of the
// setlist that reads, or a new "My Song", and makes it the active one); the devices go on, and
// the soak as the engineer stops, panics and posts the settings; then the good bytes are put
// back by hand, and it does all that again. From then on (invariant 5) the repaired song's stored
// mix stays as it was until its own load: the auto-save and the settings route write only into
// the song whose settings run.
#include <fmt/format.h>

#include <fstream>

#include "core/paths.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace songs = nusk_core::songs;

std::optional<std::string> Run::broken_song_id() const {
  std::lock_guard lock(broken_mu_);
  if (!broken_) return std::nullopt;
  return broken_->id;
}

bool Run::is_broken_file(const fs::path& p) const {
  std::lock_guard lock(broken_mu_);
  return broken_ && broken_->file.lexically_normal() == p.lexically_normal();
}

std::optional<Run::SongFile> Run::song_file_of(const std::string& id) const {
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(home / "NUSK" / "songs", ec)) {
    if (!folder.is_directory() || folder.path().filename().string().starts_with(".")) continue;
    std::error_code ec2;
    for (const auto& e : fs::directory_iterator(folder.path(), ec2)) {
      if (e.path().extension() != ".json" || !e.is_regular_file()) continue;
      std::string bytes = file_bytes(e.path());
      auto song = songs::song_from_json(bytes);
      if (song.ok() && song->id == id) return SongFile{e.path(), std::move(bytes)};
    }
  }
  return std::nullopt;
}

bool Run::break_active_song() {
  // The first two restarts after a kill, then every other one or so.
  if (++kill_restarts_ > 2 && rng_() % 2 != 0) return false;
  // The setlist the program opens at start, as it finds it.
  const auto last = nusk_core::paths::read_last_setlist();
  auto setlist = last ? songs::load_named_setlist(*last) : nusk_core::Result<songs::Setlist>(nusk_core::Error(""));
  if (!setlist.ok() || !setlist->active_song_id) {
    log(setlist.ok() ? "the active song stays whole at this start: the setlist in use has none"
                     : "the active song stays whole at this start: the setlist in use does not read yet");
    return false;
  }
  const std::string id = *setlist->active_song_id;
  const auto song = model.song(id);
  auto found = song && !song->deleted ? song_file_of(id) : std::nullopt;
  if (!found) {
    log("the active song stays whole at this start: it is not one of the soak's songs");
    return false;
  }
  const fs::path file = std::move(found->path);
  std::string good = std::move(found->bytes);
  const size_t cut = good.size() * (30 + rng_() % 40) / 100;
  std::error_code ec;
  if (good.empty()) return false;
  fs::resize_file(file, cut, ec);
  if (ec) return false;
  log(fmt::format("FAULT the active song '{}' cut short before the start: {} of its {} bytes left in {}", song->name,
                  cut, good.size(), file.string()));
  {
    // Its repair will say what it holds from then on.
    std::lock_guard lock(running_mu_);
    std::erase_if(repaired_, [&](const RepairedSong& r) { return r.id == id; });
  }
  std::lock_guard lock(broken_mu_);
  broken_ = BrokenSong{id, song->name, file, std::move(good)};
  return true;
}

void Run::stop_panic_post(WsClient& ws, const std::string& when) {
  log("soak (the engineer) stops, presses Panic and ClearPanic, and posts the settings " + when);
  rest("soak", request("POST", "/api/transport", R"({"action":"stop"})"), 10);
  ws.send(R"({"type":"Panic"})");
  ws.wait_for([](const View& v) { return v.panic; }, 5);
  ws.send(R"({"type":"ClearPanic"})");
  ws.wait_for([](const View& v) { return !v.panic; }, 5);
  // The JACK server may be down meanwhile (a fault beside this one): the post is not judged.
  post_running_config(when, false);
}

void Run::broken_start_window() {
  {
    // As a device acts: once the fault that restarted the program lets the devices go on.
    std::shared_lock q(quiesce, std::defer_lock);
    (void)q.try_lock_for(std::chrono::seconds(30));
    if (!stopping.load()) {
      WsClient ws(WsOptions{});
      if (ws.wait_connected() && ws.wait_for([](const View& v) { return v.mix.has_value(); }, 5)) {
        sleep_secs(1.0);
        stop_panic_post(ws, "while the active song's file is cut short");
        repair_broken_song();
        stop_panic_post(ws, "after the song's file was put back");
      }
    }
    repair_broken_song();
  }
  // What the repaired song holds after those auto-saves, looked at with the devices paused (a load
  // of it under way would make its own auto-saves) and before one of them loads it.
  std::unique_lock q(quiesce, std::defer_lock);
  if (!stopping.load() && q.try_lock_for(std::chrono::seconds(20))) check_repaired();
}

void Run::repair_broken_song() {
  std::optional<BrokenSong> b;
  {
    std::lock_guard lock(broken_mu_);
    b = broken_;
  }
  if (!b) return;
  // The good bytes back in one rename, as a careful hand does it.
  const fs::path tmp = b->file.parent_path() / ".soak-repair";
  std::error_code ec;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(b->good.data(), static_cast<std::streamsize>(b->good.size()));
  }
  fs::rename(tmp, b->file, ec);
  if (ec) {
    fs::remove(tmp, ec);
    log("the cut song's file could not be put back (its folder is gone): " + b->file.string());
  } else if (auto song = songs::song_from_json(b->good); song.ok()) {
    log(fmt::format("the file of '{}' put back by hand: its stored mix must stay until its own load", b->name));
    std::lock_guard lock(running_mu_);
    repaired_.push_back({b->id, b->name, song->mixer_state, track_files(*song)});
  }
  std::lock_guard lock(broken_mu_);
  broken_.reset();
}

void Run::check_repaired() {
  std::vector<RepairedSong> list;
  {
    std::lock_guard lock(running_mu_);
    list = repaired_;
  }
  for (const auto& r : list) {
    const auto file = song_file_of(r.id);
    if (!file) continue;  // deleted since
    auto song = songs::song_from_json(file->bytes);
    if (!song.ok()) continue;
    count_check(5);
    const bool mix_kept = without_peaks(song->mixer_state) == without_peaks(r.mix);
    const bool tracks_kept = track_files(*song) == r.tracks;
    if (mix_kept && tracks_kept) continue;
    add_break(5, Symptom::RepairedSongOverwritten,
              fmt::format("'{}', put back by hand after a start that found its file cut short, stores {} (it had {} "
                          "track(s), now {}) before its own load: the settings of a song that did not run were "
                          "written into it",
                          r.name, mix_kept ? "other tracks" : "another mix", r.tracks.size(), song->file_tracks.size()));
    std::lock_guard lock(running_mu_);
    std::erase_if(repaired_, [&](const RepairedSong& x) { return x.id == r.id; });
  }
}

}  // namespace nusk_soak
