// The checks made when the devices have stopped: every client's view (6), the quit (7), the takes
// (4), the library after one more start (5), memory (8); and the table of invariants.
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <fstream>
#include <map>

#include "core/files.hpp"
#include "core/json/json.hpp"
#include "core/text.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "jack_server.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

using nusk_core::audio_types::MixerState;

// Seconds that each of the two SIGTERMs in final_checks gets before the quit counts as hanging.
// The message for the second one spells out 30, so change both together.
constexpr double kQuitBound = 30;
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory and quarantine come on top of the program's own footprint.
constexpr uint64_t kMemoryMarginMb = 900;
#else
// Megabytes the program may use beyond kCacheBudgetMb before final_checks reports invariant 8; the
// two are added and compared with the peak RSS.
constexpr uint64_t kMemoryMarginMb = 250;
#endif

// Indexed by the invariant's number, the same number add_break and checks_ use. The empty entry at
// 0 lets report() count from 1. A new invariant needs its text at the matching place and
// kInvariants raised.
const char* const kInvariantNames[kInvariants + 1] = {
    "",
    "the program answers the engineer's GET /api/state within 1 s",
    "what plays is the running song (FOH carries it and no other)",
    "what plays is what the state says (probe level per bus output)",
    "every take reads back and every announced take exists",
    "the library is consistent (files, ids, list, deletions, tracks, setlists, uploads, temporaries)",
    "every client's view converges to the state",
    "nothing hangs (requests within bounds, a stalled reader closed with its places back, a clean quit, no JACK "
    "client left, a second copy ends)",
    "peak memory stays below the decode-cache budget plus the margin",
    "a page from elsewhere (on loopback or this computer's address), or a head or trailer past its bounds, is "
    "refused and changes nothing",
};

template <class T>
std::optional<T> parse(const std::string& text) {
  // The parser's error is dropped; a caller learns only that the text did not read as a T.
  auto r = nusk_core::json::parse<T>(text);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

// Names the first difference for a break's message, not all of them. The counts are compared first
// because the loops below index both mixes with the same i: with 3 buses against 2, the early
// return keeps b.buses[2] from being read.
std::string describe_difference(const MixerState& a, const MixerState& b) {
  if (a.channels.size() != b.channels.size())
    return fmt::format("{} channels against {}", a.channels.size(), b.channels.size());
  if (a.buses.size() != b.buses.size()) return fmt::format("{} buses against {}", a.buses.size(), b.buses.size());
  for (size_t i = 0; i < a.buses.size(); ++i)
    if (!(a.buses[i] == b.buses[i]))
      return fmt::format("bus {}: volume {} mute {} against volume {} mute {}", i, a.buses[i].volume, a.buses[i].mute,
                         b.buses[i].volume, b.buses[i].mute);
  for (size_t i = 0; i < a.channels.size(); ++i) {
    const auto &x = a.channels[i], &y = b.channels[i];
    if (x == y) continue;
    if (x.volume != y.volume || x.mute != y.mute || x.solo != y.solo || x.pan != y.pan)
      return fmt::format("channel {} '{}': volume {} pan {} mute {} solo {} against {} {} {} {}", i, x.name, x.volume,
                         x.pan, x.mute, x.solo, y.volume, y.pan, y.mute, y.solo);
    // Stops at the shorter of the two send lists, so neither index runs past its end.
    for (size_t s = 0; s < x.sends.size() && s < y.sends.size(); ++s)
      if (!(x.sends[s] == y.sends[s]))
        return fmt::format("channel {} '{}' send {}: volume {} pan {} mute {} hidden {} against {} {} {} {}", i, x.name, s,
                           x.sends[s].volume, x.sends[s].pan, x.sends[s].mute, x.sends[s].hidden, y.sends[s].volume,
                           y.sends[s].pan, y.sends[s].mute, y.sends[s].hidden);
    // Reached when the channels compare unequal although the four fields and the shared sends
    // above agree; what is left is something this function does not print.
    return fmt::format("channel {} '{}' differs (name or effects)", i, x.name);
  }
  // check_convergence asks only about mixes that compared unequal, so this answer means the
  // difference lies outside the channels and buses.
  return "equal";
}

// Reads four bytes as a little-endian number, the order WAV files use: D0 07 00 00 gives 208 + 7 *
// 256 = 2000. Each char goes through uint8_t first, since a signed char of 0x80 or more would
// otherwise spread its sign over the upper bits. The caller makes sure that at + 3 is inside b.
uint32_t u32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}


}  // namespace

// An empty string stands both for a file that could not be read and for one that is empty, so
// callers cannot tell the two apart. The limit handed to read_file is 64 MiB.
std::string file_bytes(const fs::path& p) {
  auto got = nusk_core::paths::read_file(p, 64ull * 1024 * 1024);
  return got.ok() ? std::move(*got) : std::string();
}

// Compares nothing itself: it collects the sizes the header claims and the size the file system
// reports, and check_takes judges them. Only the first 4096 bytes are read, so readable stays
// false when the data chunk's header lies beyond them, as it does for a file that is no RIFF/WAVE
// at all.
WavCheck read_wav(const fs::path& p) {
  WavCheck w;
  std::ifstream in(p, std::ios::binary);
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A take may be shorter than 4096 bytes; cutting head to what was read keeps the filler zeros
  // from being taken for chunks.
  head.resize(static_cast<size_t>(in.gcount()));
  std::error_code ec;
  w.size = fs::file_size(p, ec);
  if (head.size() < 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0) return w;
  w.riff = u32(head, 4);
  // Chunks start after the 12 bytes of "RIFF", size and "WAVE". With a 16-byte "fmt " chunk,
  // "data" is found at 12 + 8 + 16 = 36 and its samples start at 44, which becomes data_offset.
  // The walk ends there, since only the sizes matter and the samples are not read.
  for (size_t at = 12; at + 8 <= head.size();) {
    const std::string id = head.substr(at, 4);
    const uint32_t len = u32(head, at + 4);
    if (id == "fmt " && at + 16 <= head.size()) w.bytes_per_sec = u32(head, at + 16);
    if (id == "data") {
      w.data = len;
      w.data_offset = at + 8;
      w.readable = true;
      break;
    }
    at += 8 + len + (len & 1);
  }
  return w;
}

// Takes the program's answer over HTTP as the truth for the mix, and a newly opened connection as
// the truth for the transport flags. It needs the devices to have stopped: a change under way
// between the GET and the look at a view would show up as a difference.
void Run::check_convergence() {
  HttpRequest get;
  get.target = "/api/state";
  auto state = rest("check", get, 5);
  auto mix = state.status == 200 ? parse<MixerState>(state.body) : std::nullopt;
  // Without a reference there is nothing to hold the clients against, so this is one break and not
  // one for each device.
  if (!mix) {
    add_break(6, Symptom::ClientMixDiffers, "GET /api/state gave no mix: " + state.error + " " + state.body);
    return;
  }
  // The flags a new screen is given; read twice when a client disagrees, since a song that ends
  // stops the transport on its own.
  auto fresh_view = [] {
    WsClient fresh(WsOptions{});
    fresh.wait_connected();
    // The first messages arrive one after another, so the view is taken only after six texts, or 5
    // s, and a further 300 ms for stragglers.
    fresh.wait_for([](const View& v) { return v.texts >= 6; }, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return fresh.view();
  };
  View fresh = fresh_view();
  for (auto& d : devices_) {
    // A closed connection kept the picture it had when it dropped and is not expected to be
    // current, so it is passed over without counting as a check.
    if (!d->ws || !d->ws->open()) continue;
    ++checks_[6];
    View v = d->ws->view();
    // Peak values move by themselves, so they are taken out of both sides before the comparison. A
    // client that has received no mix counts as differing.
    if (!v.mix || !(without_peaks(*v.mix) == without_peaks(*mix)))
      add_break(6, Symptom::ClientMixDiffers,
                fmt::format("{}'s mix: {}", d->name, v.mix ? describe_difference(*v.mix, *mix) : "none received"));
    // Both sides are read again, because a transport that stopped between the two looks makes
    // either one stale. The newer reference then serves the devices that follow as well.
    if (v.playing != fresh.playing || v.recording != fresh.recording) {
      fresh = fresh_view();
      v = d->ws->view();
      if (v.playing != fresh.playing || v.recording != fresh.recording)
        add_break(6, Symptom::ClientTransportDiffers,
                  fmt::format("{} shows playing {} recording {}, a new connection playing {} recording {}", d->name,
                              v.playing, v.recording, fresh.playing, fresh.recording));
    }
  }
}

// Works in two passes: each WAV on disk must have a header that matches its length, then each
// announced name must lead to a file. The first pass also fills by_name, which the second needs to
// find takes that moved. Run it after the quit, when the program has had its chance to finish the
// headers.
void Run::check_takes() {
  const fs::path songs = home / "NUSK" / "songs";
  std::error_code ec;
  std::map<std::string, fs::path> by_name;
  for (const auto& folder : fs::directory_iterator(songs, ec)) {
    std::error_code ec2;
    for (const auto& e : fs::directory_iterator(folder.path() / "recordings", ec2)) {
      // Entered before the extension is looked at, so the map knows each file in a recordings
      // folder, not only the WAVs.
      by_name[e.path().filename().string()] = e.path();
      if (e.path().extension() != ".wav") continue;
      ++checks_[4];
      const WavCheck w = read_wav(e.path());
      if (!w.readable) {
        add_break(4, Symptom::TakeSizesWrong, e.path().string() + " has no readable WAV header");
        continue;
      }
      // The RIFF size leaves out the first 8 bytes of the file. With samples from byte 44 and
      // 192000 bytes of them, the file has 192044 bytes, RIFF must say 192036 and data 192000.
      if (w.riff == w.size - 8 && w.data == w.size - w.data_offset) continue;
      // A kill -9 may cost the last 2 s: the header is rewritten every few seconds.
      const auto mtime = fs::last_write_time(e.path(), ec2);
      const auto age = fs::file_time_type::clock::now() - mtime;
      // File times run on a clock of their own. The take's age carries the moment over to Clock,
      // so that it can be compared with spans_ below; kills_ is compared with the file time
      // directly.
      const auto written_at = Clock::now() - std::chrono::duration_cast<Clock::duration>(age);
      // The min keeps the unsigned subtraction from wrapping when the header claims more than the
      // file holds; such a take has 0 bytes missing. At 192000 bytes per second, 384000 bytes
      // outside the header are 2.0 s, which a kill excuses. Without a byte rate the 1e9 is beyond
      // any tolerance.
      const double missing = static_cast<double>(w.size - w.data_offset - std::min<uint64_t>(w.data, w.size - w.data_offset));
      const double secs_missing = w.bytes_per_sec ? missing / w.bytes_per_sec : 1e9;
      bool killed = false;
      // A take belongs to a kill when its last write falls between 10 s before it and 1 s after
      // it.
      for (auto k : kills_)
        killed = killed || (mtime > k - std::chrono::seconds(10) && mtime < k + std::chrono::seconds(1));
      if (killed && secs_missing <= 2.5) continue;
      bool stalled = false;
      {
        // spans_ is read under mu_. The window reaches from 15 s before a fault to 30 s after it,
        // and spans of kind "down" do not count as a stall. A stall excuses nothing here; it only
        // chooses the symptom, by which report() looks up known faults.
        std::lock_guard lock(mu_);
        for (const auto& s : spans_)
          if (s.kind != "down" && written_at > s.from - std::chrono::seconds(15) && written_at < s.to + std::chrono::seconds(30))
            stalled = true;
      }
      add_break(4, stalled && !killed ? Symptom::TakeUnfinishedAfterStall : Symptom::TakeSizesWrong,
                fmt::format("{}: RIFF {} data {} for a file of {} bytes ({:.2f} s not in the header){}", e.path().string(),
                            w.riff, w.data, w.size, secs_missing, killed ? ", written around a kill -9" : ""));
    }
  }
  const auto removed = model.removed_folders();
  for (const auto& shown : announced_) {
    ++checks_[4];
    if (!shown.starts_with("~/NUSK/")) {
      add_break(4, Symptom::TakeMissing, "RecordingCompleted named " + shown);
      continue;
    }
    // Cuts the 7 characters of "~/NUSK/" and puts the soak's own home in front:
    // "~/NUSK/songs/A/recordings/t.wav" becomes songs/A/recordings/t.wav below home / "NUSK".
    const fs::path path = home / "NUSK" / shown.substr(7);
    if (fs::exists(path, ec) || by_name.count(path.filename().string())) continue;  // in place, or moved with a rename
    // Two levels up from the file is the song's folder, "A" for songs/A/recordings/t.wav, which is
    // the form removed_folders() is compared in.
    const std::string folder = path.parent_path().parent_path().filename().string();
    if (removed.count(folder)) continue;  // its song was deleted with its files
    add_break(4, Symptom::TakeMissing, "announced take missing: " + shown);
  }
}

// Meant for the time just after a start, when leftovers should have been cleared; during a run,
// uploads and copies under way would be reported. Each leftover is entered in inv5_seen_, so a
// later call does not report it again.
void Run::check_temporaries() {
  const fs::path root = home / "NUSK";
  std::error_code ec;
  ++checks_[5];
  // The program is running and may remove entries during the walk. increment(ec) reports that
  // through ec, where a plain ++ would throw.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    const std::string rel = fs::relative(p, root, ec).string();
    // The logs are meant to outlive a restart, so the walk does not go into their folder.
    if (rel == ".logs" && it->is_directory()) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) continue;
    const bool in_uploads = rel.starts_with(".uploads/");
    // Three dot files are kept on purpose and are no leftovers. Below .uploads/ the name does not
    // matter: any file there counts.
    const bool hidden = name.starts_with(".") && name != ".auth.json" && name != ".last_setlist" && name != ".lock";
    if (!in_uploads && !hidden) continue;
    const std::string key = "temp:" + rel;
    if (!inv5_seen_.insert(key).second) continue;
    add_break(5, name.ends_with(".part") ? Symptom::DuplicateCopySurvivesRestart : Symptom::TemporarySurvivesRestart,
              "after a restart " + rel + " is still there");
  }
  // Song folders without a song file that no deletion without its files explains: what a
  // duplicate or creation cut short, or an upload after a rename or delete, leaves. The folder of
  // "My Song" holds the takes made while no song is active (its active song was deleted); made
  // without any of them, it is a folder made for nothing. What the program sets aside in songs/
  // (a copy being built, a deleted song's folder) is gone after a restart.
  std::set<std::string> kept_folders;
  // Folder names are sanitized song names, so the song's name goes through the same function
  // before it is compared.
  for (const auto& s : model.all_songs())
    if (s.deleted && !s.files_deleted) kept_folders.insert(nusk_core::paths::sanitize_name(s.name));
  for (const auto& folder : fs::directory_iterator(root / "songs", ec)) {
    if (folder.path().filename().string().starts_with(".")) {
      if (inv5_seen_.insert("temp:" + folder.path().string()).second)
        add_break(5, Symptom::TemporarySurvivesRestart,
                  "after a restart songs/" + folder.path().filename().string() + " is still there");
      continue;
    }
    if (!folder.is_directory()) continue;
    bool song_file = false, media = false;
    std::error_code ec2;
    // The song file is looked for directly in the folder, while media counts any regular file at
    // any depth, such as a take in recordings/.
    for (const auto& e : fs::directory_iterator(folder.path(), ec2))
      song_file = song_file || (e.path().extension() == ".json" && e.is_regular_file());
    for (auto it = fs::recursive_directory_iterator(folder.path(), ec2); it != fs::recursive_directory_iterator();
         it.increment(ec2)) {
      if (ec2) break;
      media = media || it->is_regular_file();
    }
    const std::string name = folder.path().filename().string();
    if (song_file || kept_folders.count(name) || (name == "My Song" && media)) continue;
    if (!inv5_seen_.insert("folder:" + name).second) continue;
    add_break(5, name.starts_with("Copy ") ? Symptom::DuplicateCopySurvivesRestart : Symptom::FolderWithoutSong,
              "after a restart songs/" + name + " holds no song file");
  }
}

// Reads all song files first, into where (which folders hold an id) and stored (what the file
// says), then holds them against the program's list, the model, the setlists and the uploads. It
// may run many times in a soak: inv5_seen_ lets each finding become a break once.
void Run::check_library(bool after_restart) {
  ++checks_[5];
  if (after_restart) check_template_files();
  const fs::path songs = home / "NUSK" / "songs";
  std::error_code ec;
  // The song whose file the soak cut short before this start is left alone until it is repaired.
  const std::optional<std::string> broken = broken_song_id();
  std::map<std::string, std::vector<std::string>> where;  // id → folders
  std::map<std::string, nusk_core::songs::Song> stored;
  for (const auto& folder : fs::directory_iterator(songs, ec)) {
    // What the program sets aside there is never a song of the library (check_temporaries).
    if (!folder.is_directory() || folder.path().filename().string().starts_with(".")) continue;
    int files = 0;
    std::error_code ec2;
    for (const auto& e : fs::directory_iterator(folder.path(), ec2)) {
      if (e.path().extension() != ".json" || !e.is_regular_file()) continue;
      // Counted before parsing, so a second file that does not read still shows up as too many
      // files in one folder.
      ++files;
      auto song = nusk_core::songs::song_from_json(file_bytes(e.path()));
      if (!song.ok()) {
        if (is_broken_file(e.path())) continue;
        if (inv5_seen_.insert("unreadable:" + e.path().string()).second)
          add_break(5, Symptom::UnreadableSongFile, e.path().string() + ": " + song.error().message);
        continue;
      }
      where[song->id].push_back(folder.path().filename().string());
      // When two folders hold the same id the later one wins here; where keeps both, and the
      // double is reported from there.
      stored[song->id] = *song;
    }
    if (files > 1 && inv5_seen_.insert("many:" + folder.path().string()).second)
      add_break(5, Symptom::UnreadableSongFile, fmt::format("{} holds {} song files", folder.path().string(), files));
  }
  if (after_restart)
    for (const auto& [id, song] : stored) {
      std::set<std::string> files;
      for (const auto& t : song.file_tracks) files.insert(t.file_path);
      // Done before model.songs() is asked below, so that the comparison there already works with
      // what the restart decided.
      model.settle_after_restart(id, files);
      // A song the program made itself ("My Song" at a start without a song that reads) is one of
      // the library's from now on, with the tracks its file names.
      if (!model.song(id)) model.adopt(song.id, song.name, {files.begin(), files.end()});
    }
  const auto deleted = model.deleted_ids();
  for (const auto& [id, folders] : where) {
    if (folders.size() > 1 && inv5_seen_.insert("twice:" + id).second)
      add_break(5, Symptom::SongStoredTwice, fmt::format("song {} is stored in {} and {}", id, folders[0], folders[1]));
    if (deleted.count(id) && inv5_seen_.insert("back:" + id).second)
      add_break(5, Symptom::DeletedSongBack, fmt::format("deleted song {} is stored again in {}", id, folders[0]));
  }
  HttpRequest req;
  req.target = "/api/songs";
  auto listed = rest("check", req, 10);
  // Any other status skips the comparison with the list. A 200 whose body does not parse leaves
  // ids empty, and the undeleted songs on disk then count as unlisted.
  if (listed.status == 200) {
    auto metas = parse<std::vector<nusk_core::songs::SongMeta>>(listed.body);
    std::set<std::string> ids;
    if (metas)
      for (const auto& m : *metas) ids.insert(m.id);
    // A deleted song in the list is judged first, so it is not also reported as a ghost for having
    // no file. The loop after this one looks the other way, from disk to list.
    for (const auto& id : ids) {
      if (deleted.count(id)) {
        if (inv5_seen_.insert("listed:" + id).second)
          add_break(5, Symptom::DeletedSongBack,
                    fmt::format("deleted song {} is listed{}", id, after_restart ? " after a restart" : ""));
      } else if (!where.count(id) && broken != id && inv5_seen_.insert("ghost:" + id).second) {
        add_break(5, Symptom::ListDisagreesWithDisk, "GET /api/songs lists " + id + ", which no song file holds");
      }
    }
    for (const auto& [id, f] : where)
      if (!ids.count(id) && !deleted.count(id) && inv5_seen_.insert("unlisted:" + id).second)
        add_break(5, Symptom::ListDisagreesWithDisk, "song " + id + " in " + f[0] + " is not listed");
  }
  // Every song's file names the tracks the devices' operations gave it.
  for (const auto& s : model.songs()) {
    auto it = stored.find(s.id);
    if (it == stored.end()) {
      if (broken == s.id) continue;
      if (inv5_seen_.insert("lost:" + s.id).second)
        add_break(5, Symptom::ListDisagreesWithDisk, fmt::format("song '{}' ({}) has no song file", s.name, s.id));
      continue;
    }
    std::set<std::string> files;
    for (const auto& t : it->second.file_tracks) files.insert(t.file_path);
    std::vector<std::string> lost, foreign;
    // Only a track the model is certain of can be lost. An uncertain one may be in the file or
    // not: it still counts as the song's own in the loop below, so it is never foreign.
    for (const auto& t : s.tracks)
      if (t.certain && !files.count(t.file)) lost.push_back(t.file);
    for (const auto& f : files) {
      bool mine = false;
      for (const auto& t : s.tracks) mine = mine || t.file == f;
      if (mine) continue;
      std::string owner;
      // Looks through deleted songs too, so that a track left over from one can still be traced to
      // its name.
      for (const auto& o : model.all_songs())
        for (const auto& t : o.tracks)
          if (t.file == f && o.id != s.id) owner = o.name;
      foreign.push_back(f + (owner.empty() ? "" : " (of '" + owner + "')"));
    }
    if (lost.empty() && foreign.empty()) continue;
    std::string text;
    for (const auto& f : foreign) text += (text.empty() ? "" : ", ") + f;
    // The key carries the foreign names and the number lost, so a song that gets worse is reported
    // again: one lost track and later two make two breaks, two calls with the same loss make one.
    const std::string key = "tracks:" + s.id + text + std::to_string(lost.size());
    if (!inv5_seen_.insert(key).second) continue;
    // One break per song, the gravest reading first. Of 4 certain tracks, a file that names none
    // is trackless and a file that names 3 has lost one; a foreign track outranks both.
    if (!foreign.empty())
      add_break(5, Symptom::SongStoresForeignTracks,
                fmt::format("'{}' names the tracks {}{}", s.name, text,
                            lost.empty() ? "" : fmt::format(" and lost {} of its own", lost.size())));
    else if (files.empty())
      add_break(5, Symptom::SongStoresTrackless,
                fmt::format("'{}' names no track any more (it had {}): its file holds a song's settings without tracks",
                            s.name, lost.size()));
    else
      add_break(5, Symptom::SongLostTracks,
                fmt::format("'{}' no longer names {} of its tracks, first {}", s.name, lost.size(), lost[0]));
  }
  // Setlists name only songs that exist: a delete takes its song out of every setlist, and a
  // setlist a device sends (a copy it read before the delete, say) adds no song the library lacks.
  for (const auto& e : fs::directory_iterator(home / "NUSK" / "setlists", ec)) {
    if (e.path().extension() != ".json") continue;
    auto sl = nusk_core::songs::setlist_from_json(file_bytes(e.path()));
    if (!sl.ok()) continue;
    auto named = sl->song_ids;
    // The active song usually stands in song_ids as well; inv5_seen_ drops the second report.
    if (sl->active_song_id) named.push_back(*sl->active_song_id);
    for (const auto& id : named)
      if (!where.count(id) && broken != id && inv5_seen_.insert("setlist:" + sl->name + id).second)
        add_break(5, Symptom::SetlistNamesMissingSong,
                  fmt::format("setlist '{}' names {}{}, which no song file holds", sl->name, id,
                              deleted.count(id) ? " (deleted)" : made_up(id) ? " (an id the soak made up)" : ""));
  }
  check_uploads(where);
}

// The order carries the result. The threads end first, so that the devices can be read without
// them; the clients' views are compared while the program lives; the quit comes before the takes,
// whose headers it finishes; and the library is read after a new start, which clears up leftovers.
void Run::final_checks() {
  log("the devices stop");
  stopping.store(true);
  for (auto& d : devices_)
    if (d->thread.joinable()) d->thread.join();
  for (auto& t : helpers_)
    if (t.joinable()) t.join();
  helpers_.clear();
  if (monitor_.joinable()) monitor_.join();
  if (jack_) jack_->resume();

  // 6: one idle second, then every open connection's picture against the state.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  if (program_.alive()) check_convergence();
  for (auto& d : devices_) {
    // completed holds what earlier connections of the device heard, the view what the last one
    // did. Both are gathered before the client is dropped, since its view goes with it.
    announced_.insert(announced_.end(), d->completed.begin(), d->completed.end());
    if (d->ws) {
      auto v = d->ws->view();
      announced_.insert(announced_.end(), v.completed_files.begin(), v.completed_files.end());
      d->ws.reset();
    }
  }
  if (program_.alive()) check_slow_reader_places();

  // 7: the quit, then nothing of the program on the server.
  peak_rss_kb_.store(std::max<uint64_t>(peak_rss_kb_.load(), program_.rss_kb()));
  log("soak ends nusk_kivo (SIGTERM)");
  const bool died = program_died_.load();  // invariant 1 names how; there is no quit to judge
  if (!died) ++checks_[7];
  const auto quit_from = Clock::now();
  const auto status = program_.terminate(kQuitBound);
  log(fmt::format("nusk_kivo ended after {:.1f} s", std::chrono::duration<double>(Clock::now() - quit_from).count()));
  if (died) {
    program_.kill9();
  } else if (!status)
    add_break(7, Symptom::QuitFailed, fmt::format("nusk_kivo did not end within {:.0f} s of SIGTERM", kQuitBound));
  else if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    add_break(7, Symptom::QuitFailed,
              fmt::format("nusk_kivo ended with {}", wait_status_text(*status)));
  if (capture) {
    // The server removes a dead client's ports once it notices; a loaded machine takes a moment.
    auto left = capture->program_ports();
    // Up to 50 looks 200 ms apart, so ports get about 10 s to vanish.
    for (int i = 0; i < 50 && !left.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      left = capture->program_ports();
    }
    if (!left.empty())
      add_break(7, Symptom::JackClientLeftBehind, fmt::format("{} JACK ports of the program remain, first {}", left.size(), left[0]));
  }

  // 4: every take.
  check_takes();

  // 5: one more start, then the library on disk against the list and the log.
  program_down_.store(true);
  if (start_program("the library check")) {
    check_temporaries();
    check_library(true);
    ++checks_[7];
    // Here only a quit that takes too long counts; the exit status was judged at the first one.
    const auto again = program_.terminate(kQuitBound);
    if (!again) add_break(7, Symptom::QuitFailed, "nusk_kivo did not end within 30 s of SIGTERM (idle)");
  } else {
    add_break(1, Symptom::NoAnswer, "nusk_kivo did not come up for the library check");
  }

  // 8: memory.
  ++checks_[8];
  // Kilobytes to whole megabytes, rounded down: 1200000 kB count as 1171 MB. A peak exactly at the
  // limit still holds.
  const uint64_t peak_mb = peak_rss_kb_.load() / 1024;
  log(fmt::format("peak RSS {} MB (decode-cache budget {} MB + margin {} MB)", peak_mb, kCacheBudgetMb, kMemoryMarginMb));
  if (peak_mb > kCacheBudgetMb + kMemoryMarginMb)
    add_break(8, Symptom::MemoryOverBudget,
              fmt::format("peak RSS {} MB > {} MB budget + {} MB margin", peak_mb, kCacheBudgetMb, kMemoryMarginMb));
}

// Turns the breaks into the table, the details and the exit code: 1 as soon as one break matches
// no known fault, otherwise 0. mu_ is held throughout, so breaks_ cannot change while pointers
// into it are in use.
int Run::report() {
  std::lock_guard lock(mu_);
  std::string out = "\n";
  out += fmt::format("soak seed {}, {:.0f} s, {} devices, access control {}, {} operations ({} mix changes), faults:",
                     opt.seed, opt.seconds, opt.devices, access_ ? "on" : "off", ops.load(), mix_ops.load());
  for (const auto& [t, k] : faults_done_) out += fmt::format(" {}@{:.0f}s", k, t);
  out += "\n\n  #  invariant" + std::string(76, ' ') + "result\n";
  bool failed = false;
  for (int i = 1; i <= kInvariants; ++i) {
    std::vector<const Break*> mine;
    for (const auto& b : breaks_)
      if (b.invariant == i) mine.push_back(&b);
    std::string result;
    // A set, so ten breaks of one issue name it once.
    std::set<std::string_view> known_titles;
    size_t unknown = 0;
    for (const auto* b : mine) {
      if (const KnownFault* k = known_fault(i, b->symptom))
        known_titles.insert(k->issue);
      else
        ++unknown;
    }
    if ((i == 2 || i == 3) && !no_jack_.empty())
      result = "skipped: no JACK server (" + no_jack_ + ")";
    else if (unknown > 0)
      result = fmt::format("BROKEN ({} breaks)", unknown);
    else if (!known_titles.empty()) {
      result = fmt::format("known ({} breaks): ", mine.size());
      bool first = true;
      for (auto t : known_titles) {
        result += fmt::format("{}\"{}\"", first ? "" : ", ", t);
        first = false;
      }
    } else if (checks_[i] == 0)
      result = "not checked (no moment to check it came)";
    else
      result = fmt::format("held ({} checks)", checks_[i]);
    // Counted whatever text was chosen above: a break of invariant 2 or 3 fails the run even in a
    // row that reads as skipped.
    failed = failed || unknown > 0;
    out += fmt::format("  {}  {:<84} {}\n", i, kInvariantNames[i], result);
  }
  out += "\n";
  std::map<std::pair<int, Symptom>, int> shown;
  for (const auto& b : breaks_) {
    // Three breaks of each invariant and symptom are printed, the rest only counted: of 8 alike, 3
    // appear here and the loop below adds "5 more".
    if (++shown[{b.invariant, b.symptom}] > 3) continue;
    const KnownFault* k = known_fault(b.invariant, b.symptom);
    out += fmt::format("  {} {} at {:.1f} s [{}]: {}\n", k ? "known" : "BREAK", b.invariant, b.at,
                       symptom_name(b.symptom), b.detail);
  }
  for (const auto& [key, n] : shown)
    if (n > 3) out += fmt::format("  … {} more breaks of invariant {} [{}]\n", n - 3, key.first, symptom_name(key.second));
  if (failed) {
    out += fmt::format("\nSOAK FAILED. Reproduce with: scripts/soak --seed {} --minutes {} --devices {}{}\n", opt.seed,
                       opt.seconds / 60, opt.devices, opt.access ? (*opt.access ? " --access on" : " --access off") : "");
    out += "The run's log, the program's output and its data folder are in " + opt.workdir.string() + "\n";
  } else {
    out += "\nsoak held: every invariant held or broke only in a way an open issue names.\n";
  }
  fputs(out.c_str(), stdout);
  fflush(stdout);
  if (log_file_) fputs(out.c_str(), log_file_);
  return failed ? 1 : 0;
}

}  // namespace nusk_soak
