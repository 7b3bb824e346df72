// The library under two devices at once: the engineer and the librarian create, rename, duplicate
// and delete songs and upload files, the librarian racing an upload against a change of the song
// it goes to; a kill -9 in the middle of the delete of a song with many files; and the checks of
// what the answers promised (invariant 5): every upload answered 200 is in the folder of its song,
// every 409 kept nothing, a deleted song is whole or gone.
#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "core/json/json.hpp"
#include "core/songs.hpp"
#include "core/text.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

using nusk_core::songs::Song;
using nusk_core::songs::SongMeta;

bool one_in(std::mt19937_64& rng, uint64_t n) { return rng() % n == 0; }

// The songs a device may rename, copy or delete: every song but one whose file the soak has cut
// short (a user repairs it first).
std::vector<SongModel> changeable(Run& run) {
  auto songs = run.model.songs();
  std::erase_if(songs, [&](const SongModel& s) { return run.is_broken(s.id); });
  return songs;
}


HttpResult request(Run& run, const Device& d, const std::string& method, const std::string& target,
                   std::string body = {}, double bound = 10) {
  HttpRequest req;
  req.method = method;
  req.target = target;
  req.body = std::move(body);
  return device_rest(run, d, std::move(req), bound);
}

HttpResult rename_request(Run& run, const Device& d, const SongModel& s, std::string& name) {
  const std::string base = s.name.substr(0, s.name.find(" ~"));
  name = fmt::format("{} ~{}", base, ++run.names);
  return request(run, d, "PUT", "/api/songs/" + s.id, fmt::format(R"({{"name":"{}"}})", name));
}

HttpResult duplicate_request(Run& run, const Device& d, const SongModel& s) {
  return request(run, d, "POST", "/api/songs/" + s.id + "/duplicate",
                 fmt::format(R"({{"name":"Copy {}"}})", ++run.names), 30);
}

void note_copy(Run& run, const std::string& from, const HttpResult& r) {
  if (auto song = answer_as<Song>(r)) run.model.duplicate(from, song->id, song->name, track_files(*song));
}

HttpResult delete_request(Run& run, const Device& d, const SongModel& s, bool files) {
  return request(run, d, "DELETE", "/api/songs/" + s.id + (files ? "?delete_files=true" : ""));
}

// The songs the devices made (the only ones they delete).
std::vector<SongModel> made_by_soak(Run& run) {
  std::vector<SongModel> mine;
  for (auto& s : changeable(run))
    if (s.made_by_soak) mine.push_back(std::move(s));
  return mine;
}

// The content of every race upload: a WAV file of 30 s of silence (2.9 MB), long enough to be on
// its way while the other request lands.
const std::string& race_content(Run& run) {
  static std::once_flag once;
  static std::string content;
  std::call_once(once, [&] {
    const fs::path local = run.opt.workdir / "uploads" / "race.wav";
    write_sine_wav(local, 440, 30, 0);
    content = file_bytes(local);
  });
  return content;
}

HttpResult upload_request(Run& run, const Device& d, const std::string& file) {
  auto [body, type] = upload_body(file, race_content(run));
  HttpRequest req;
  req.method = "POST";
  req.target = "/api/audio/upload";
  req.body = std::move(body);
  req.content_type = std::move(type);
  return device_rest(run, d, std::move(req), 30);
}

// An upload to the active song, with no settings change after it; under the soak's show lock, so
// that no load changes the active song between the look and the upload.
void upload_only(Run& run, Device& d) {
  std::lock_guard show(run.show_ops);
  auto id = run.active_song_id();
  if (!id) return;
  const std::string file = fmt::format("Lib-{}.wav", ++run.names);
  auto r = upload_request(run, d, file);
  if (r.status == 200 || r.status == 409) run.model.add_upload({file, *id, r.status});
}

// An upload to the active song and, a few milliseconds later, from the other device's side, a
// rename, a delete (of a song the devices made) or a copy of that song; either order is right.
void race(Run& run, Device& d) {
  std::lock_guard show(run.show_ops);
  auto id = run.active_song_id();
  auto song = id ? run.model.song(*id) : std::nullopt;
  if (!song || song->deleted || run.is_broken(song->id)) return;
  const std::string file = fmt::format("Race-{}.wav", ++run.names);
  const uint64_t kind = d.rng() % (song->made_by_soak ? 5 : 3);  // 0-1 rename, 2 copy, 3-4 delete
  const bool files = one_in(d.rng, 2);
  HttpResult up;
  std::thread uploading([&] { up = upload_request(run, d, file); });
  std::this_thread::sleep_for(std::chrono::milliseconds(d.rng() % 12));
  std::string name;
  HttpResult other = kind < 2 ? rename_request(run, d, *song, name)
                     : kind == 2 ? duplicate_request(run, d, *song)
                                 : delete_request(run, d, *song, files);
  uploading.join();
  if (up.status == 200 || up.status == 409) run.model.add_upload({file, song->id, up.status});
  if (kind < 2 && other.status == 200) {
    run.settle_rename(d.name, song->id, name);
    // A rename keeps the song active: the upload lands in its folder whatever its name.
    if (up.answered() && up.status != 200)
      run.add_break(5, Symptom::UploadLost,
                    fmt::format("an upload to '{}' racing its rename answered {} {}", song->name, up.status, up.body));
  }
  if (kind == 2 && other.status == 200) note_copy(run, song->id, other);
  if (kind >= 3 && other.status == 200) run.model.mark_deleted(song->id, files);
}

}  // namespace

std::string new_song_body(const std::string& name) {
  return fmt::format(R"({{"name":{},"template_id":"builtin-duo"}})", nusk_core::json::to_string(name));
}

std::optional<SongModel> note_new_song(LibraryModel& model, const HttpResult& answer) {
  const auto song = answer_as<Song>(answer);
  if (!song) return std::nullopt;
  SongModel m;
  m.id = song->id;
  m.name = song->name;
  m.made_by_soak = true;
  model.add_song(m);
  return m;
}

std::vector<std::string> track_files(const Song& s) {
  std::vector<std::string> out;
  for (const auto& t : s.file_tracks) out.push_back(t.file_path);
  return out;
}

std::pair<std::string, std::string> upload_body(const std::string& file, const std::string& content) {
  const std::string boundary = "soakboundary7MA4YWxk";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file +
                     "\"\r\nContent-Type: audio/wav\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  return {std::move(body), "multipart/form-data; boundary=" + boundary};
}

void create_song(Run& run, Device& d) {
  const std::string name = fmt::format("New {}", ++run.names);
  note_new_song(run.model, request(run, d, "POST", "/api/songs", new_song_body(name)));
}

void rename_song(Run& run, Device& d) {
  auto songs = changeable(run);
  if (songs.empty()) return;
  const auto& s = songs[d.rng() % songs.size()];
  std::string name;
  if (rename_request(run, d, s, name).status == 200) run.settle_rename(d.name, s.id, name);
}

void duplicate_song(Run& run, Device& d) {
  auto songs = changeable(run);
  if (songs.empty() || songs.size() > 14) return;
  const auto& s = songs[d.rng() % songs.size()];
  note_copy(run, s.id, duplicate_request(run, d, s));
}

void delete_song(Run& run, Device& d) {
  const auto mine = made_by_soak(run);
  if (mine.empty()) return;
  const auto& s = mine[d.rng() % mine.size()];
  const bool files = one_in(d.rng, 2);
  if (delete_request(run, d, s, files).status == 200) run.model.mark_deleted(s.id, files);
}

void librarian_op(Run& run, Device& d) {
  switch (d.rng() % 12) {
    case 0: case 1: case 2: case 3: race(run, d); break;
    case 4: case 5: upload_only(run, d); break;
    case 6: case 7: rename_song(run, d); break;
    case 8: duplicate_song(run, d); break;
    case 9: delete_song(run, d); break;
    case 10: create_song(run, d); break;
    default: {
      // A song the devices made becomes the active one now and then, so that uploads race the
      // deletes of the song they go to.
      const auto mine = made_by_soak(run);
      if (mine.empty()) break;
      std::lock_guard show(run.show_ops);
      const std::string id = mine[d.rng() % mine.size()].id;
      run.note_song_load(id, request(run, d, "POST", "/api/songs/" + id + "/load", {}, 30));
    }
  }
}

void Run::settle_rename(const std::string& who, const std::string& id, const std::string& name) {
  std::lock_guard lock(rename_mu_);
  HttpRequest req;
  req.target = "/api/songs/" + id;
  auto r = rest(who, req, 10);
  auto song = answer_as<Song>(r);
  model.set_name(id, song ? song->name : name);
  // A rename of the active song puts the tracks its file stores back into the running settings.
  model.note_renamed(id);
}

void Run::kill_during_delete() {
  std::unique_lock q(quiesce, std::defer_lock);
  if (!q.try_lock_for(std::chrono::seconds(40))) {
    log("FAULT kill9_delete skipped: the devices did not pause");
    return;
  }
  // A song with many files: a copy of a song with tracks, given 300 more files by hand.
  std::optional<SongModel> source;
  for (const auto& s : changeable(*this))
    if (!s.tracks.empty() && !source) source = s;
  if (!source) return;
  HttpRequest dup;
  dup.method = "POST";
  dup.target = "/api/songs/" + source->id + "/duplicate";
  dup.body = fmt::format(R"({{"name":"Many {}"}})", ++names);
  auto copied = rest("soak", dup, 30);
  auto song = answer_as<Song>(copied);
  if (!song) return;
  note_copy(*this, source->id, copied);
  const fs::path folder = home / "NUSK" / "songs" / nusk_core::paths::sanitize_name(song->name);
  for (int i = 0; i < 300; ++i) {
    std::ofstream out(folder / "backtracks" / fmt::format("extra-{}.wav", i), std::ios::binary);
    out << std::string(2048, static_cast<char>(i));
  }
  auto count_files = [&] {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      n += it->is_regular_file();
    return n;
  };
  const size_t files = count_files();

  // The program's clients are noted first, so the kill follows the delay at once.
  if (capture) capture->program_killed();
  const size_t span = begin_span("down");
  HttpResult deleted;
  std::thread deleting([&] {
    HttpRequest del;
    del.method = "DELETE";
    del.target = "/api/songs/" + song->id + "?delete_files=true";
    deleted = rest("soak", del, 10);
  });
  const uint64_t delay_ms = rng_() % 16;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  kill_program(true);
  log(fmt::format("FAULT the kill came {} ms into the delete of '{}' ({} files)", delay_ms, song->name, files));
  deleting.join();
  restart_killed(span, [&] {
    // Whole (listed, every file there) or gone (not listed, no folder); answered 200: gone.
    HttpRequest get;
    get.target = "/api/songs/" + song->id;
    const bool listed = rest("check", get, 10).status == 200;
    const bool folder_there = fs::exists(folder);
    ++checks_[5];
    if (listed && (deleted.status == 200 || count_files() != files))
      add_break(5, Symptom::DeleteNeitherWholeNorGone,
                fmt::format("'{}' is listed after a kill during its delete (answered {}) with {} of its {} files",
                            song->name, deleted.status, count_files(), files));
    if (!listed) {
      model.mark_deleted(song->id, true);
      if (folder_there)
        add_break(5, Symptom::DeleteNeitherWholeNorGone,
                  fmt::format("'{}' is gone after a kill during its delete, and its folder holds {} files", song->name,
                              count_files()));
    }
    log(fmt::format("after the kill '{}' is {}", song->name, listed ? "whole" : "gone"));
  });
}

void Run::check_uploads(const std::map<std::string, std::vector<std::string>>& where) {
  const fs::path songs = home / "NUSK" / "songs";
  // Every file under songs/ by name, with the folders it is in.
  std::map<std::string, std::vector<std::string>> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(songs, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file())
      found[it->path().filename().string()].push_back(fs::relative(it->path(), songs, ec).string());
  for (const auto& u : model.uploads()) {
    ++checks_[5];
    const auto places = found.count(u.file) ? found.at(u.file) : std::vector<std::string>{};
    const std::string key = "upload:" + u.file;
    if (u.status != 200) {
      if (!places.empty() && inv5_seen_.insert(key).second)
        add_break(5, Symptom::UploadKeptAfterRefusal,
                  fmt::format("the upload {} answered {} was stored at {}", u.file, u.status, places[0]));
      continue;
    }
    const auto song = model.song(u.song_id);
    if (!song) continue;
    std::string want;
    if (!song->deleted) {
      if (!where.count(u.song_id)) continue;  // reported as lost by the library check
      want = where.at(u.song_id)[0] + "/backtracks/" + u.file;
    }
    const bool there = song->deleted ? !places.empty() || song->files_deleted
                                     : std::find(places.begin(), places.end(), want) != places.end();
    if (!there && inv5_seen_.insert(key).second)
      add_break(5, Symptom::UploadLost,
                fmt::format("the upload {} answered 200 for '{}' is not in {}{}", u.file, song->name,
                            song->deleted ? "the folder the delete kept" : want,
                            places.empty() ? "" : " but at " + places[0]));
  }
}

}  // namespace nusk_soak
