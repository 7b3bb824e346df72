// The setlist and the song whose settings run: the soak's model of which song a load or a start
// runs (the active song when it reads, else the next one in the setlist's order that reads), a
// device that sends back a setlist it read before one of its songs was deleted, and the check
// that the current setlist's active song is one the library has (invariant 5).
#include <fmt/format.h>

#include <algorithm>

#include "core/ids.hpp"
#include "core/json/json.hpp"
#include "core/library_json.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

using nusk_core::songs::Setlist;

// The ids among `ids` that `s` names, as its songs or as its active song.
std::vector<std::string> named_of(const Setlist& s, const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    const bool named = std::find(s.song_ids.begin(), s.song_ids.end(), id) != s.song_ids.end() ||
                       s.active_song_id == id;
    if (named) out.push_back(id);
  }
  return out;
}

}  // namespace

std::optional<std::string> Run::running_song() const {
  std::lock_guard lock(running_mu_);
  return running_song_;
}

bool Run::song_reads(const std::string& id) const {
  if (made_up(id) || is_broken(id)) return false;
  const auto s = model.song(id);
  return !s || !s->deleted;
}

void Run::note_made_up(const std::string& id) {
  std::lock_guard lock(running_mu_);
  made_up_ids_.insert(id);
}

bool Run::made_up(const std::string& id) const {
  std::lock_guard lock(running_mu_);
  return made_up_ids_.count(id) > 0;
}

void Run::note_song_load(const std::string& id, const HttpResult& r) {
  std::lock_guard lock(running_mu_);
  if (r.status == 404) return;
  // Its own load: from now on the song's settings run, and its auto-saves are its own.
  std::erase_if(repaired_, [&](const RepairedSong& s) { return s.id == id; });
  if (r.status == 200)
    running_song_ = id;
  else
    running_song_.reset();
}

void Run::note_setlist_load(const HttpResult& r) {
  if (r.status == 404) return;
  const auto setlist = answer_as<Setlist>(r);
  std::optional<std::string> pick;
  if (setlist && setlist->active_song_id) {
    const auto& ids = setlist->song_ids;
    const std::string& active = *setlist->active_song_id;
    if (song_reads(active)) {
      pick = active;
    } else {
      // The next one after the active song (from the top when it is not among them), wrapping round.
      const auto at = std::find(ids.begin(), ids.end(), active);
      const size_t from = at == ids.end() ? 0 : static_cast<size_t>(at - ids.begin()) + 1;
      for (size_t k = 0; k < ids.size() && !pick; ++k)
        if (song_reads(ids[(from + k) % ids.size()])) pick = ids[(from + k) % ids.size()];
    }
  }
  std::lock_guard lock(running_mu_);
  if (!pick) {
    // A rebuild that failed, a setlist without an active song or without a song that reads:
    // whose settings run is not known, nor whether a repaired song's were loaded.
    running_song_.reset();
    repaired_.clear();
    return;
  }
  running_song_ = pick;
  std::erase_if(repaired_, [&](const RepairedSong& s) { return s.id == *pick; });
}

void Run::stale_setlist(Device& d, bool check) {
  auto rest = [&](const std::string& method, const std::string& target, std::string body = {}) {
    HttpRequest req = request(method, target, std::move(body));
    return device_rest(*this, d, std::move(req), 10);
  };
  // A song made for it, which its creation appends to the current setlist.
  const auto made = note_new_song(model, rest("POST", "/api/songs", new_song_body(fmt::format("Stale {}", ++names))));
  if (!made) return;
  const SongModel& m = *made;
  const auto read = answer_as<Setlist>(rest("GET", "/api/setlists/current"));
  if (!read || std::find(read->song_ids.begin(), read->song_ids.end(), m.id) == read->song_ids.end()) return;
  const bool with_files = d.rng() % 4 != 0;
  if (rest("DELETE", "/api/songs/" + m.id + (with_files ? "?delete_files=true" : "")).status != 200) return;
  model.mark_deleted(m.id, with_files);
  // The old copy back, now and then with the deleted song as its active song or a made-up id.
  Setlist stale = *read;
  const bool as_active = d.rng() % 3 == 0;
  if (as_active) stale.active_song_id = m.id;
  std::vector<std::string> missing = {m.id};
  if (d.rng() % 3 == 0) {
    if (auto id = nusk_core::ids::new_uuid_v4(); id.ok()) {
      note_made_up(*id);
      stale.song_ids.push_back(*id);
      missing.push_back(*id);
    }
  }
  const auto put = rest("PUT", "/api/setlists/current", nusk_core::json::to_string(stale));
  log(fmt::format("{} sent back the setlist '{}' it read before '{}' was deleted{}{}: {}", d.name, stale.name, m.name,
                  as_active ? ", the deleted song as its active song" : "",
                  missing.size() > 1 ? ", with an id no song has" : "", put.status));
  if (!check) return;
  // What the program keeps names neither: in its answer, nor in the current setlist.
  std::string found;
  if (const auto answered = answer_as<Setlist>(put))
    for (const auto& id : named_of(*answered, missing)) found += fmt::format(" {} in its answer", id);
  if (const auto current = answer_as<Setlist>(rest("GET", "/api/setlists/current")))
    for (const auto& id : named_of(*current, missing)) {
      found += fmt::format(" {} in the current setlist", id);
      inv5_seen_.insert("setlist:" + current->name + id);  // said here, not again by the library check
    }
  count_check(5);
  if (!found.empty())
    add_break(5, Symptom::SetlistNamesMissingSong,
              fmt::format("a setlist read before '{}' was deleted and sent back (PUT answered {}) names what no "
                          "song holds:{}",
                          m.name, put.status, found));
}

void Run::check_active_song() {
  const auto current = answer_as<Setlist>(rest("check", request("GET", "/api/setlists/current"), 5));
  const auto listed = answer_as<std::vector<nusk_core::songs::SongMeta>>(rest("check", request("GET", "/api/songs"), 10));
  if (!current || !listed) return;
  count_check(5);
  if (!current->active_song_id) return;
  const std::string& id = *current->active_song_id;
  for (const auto& meta : *listed)
    if (meta.id == id) return;
  if (!inv5_seen_.insert("active:" + id).second) return;
  const auto s = model.song(id);
  add_break(5, Symptom::ActiveSongNotInLibrary,
            fmt::format("the current setlist '{}' has {} as its active song, which the library does not list{}",
                        current->name, s ? "'" + s->name + "'" : id,
                        is_broken(id)       ? " (its file is cut short)"
                        : made_up(id)       ? " (an id the soak made up)"
                        : s && s->deleted   ? " (deleted)"
                                            : ""));
}

}  // namespace nusk_soak
