#include "core/setlists.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/log.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/step_hooks.hpp"
#include "core/text.hpp"

namespace nusk_core::songs {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "nusk_core::songs";

// The name a stored setlist goes by: its own when that leads to its file, else its file's stem when
// that does. A name of its own that leads to another file (a file copied or renamed by hand without
// its name changed) gives way to the stem: a setlist is listed, loaded and saved by a name that
// leads to its own file, so saving it never replaces the file of the setlist it was copied from.
// Nothing when neither leads to the file ("Gig (copy).json", "Gig.bak.json"): no name would load,
// save or delete that file.
std::optional<std::string> effective_name(const Setlist& s, const fs::path& file) {
  if (!s.name.empty() && paths::setlist_file_path(s.name) == file) return s.name;
  std::string stem = paths::path_text(file.stem());
  if (paths::setlist_file_path(stem) == file) return stem;
  return std::nullopt;
}

// A file name that the stem's own name leads to: every character a setlist's file name cannot hold
// becomes a space, runs of spaces one space; a number is added while that file is taken.
std::string file_name_to_give(const fs::path& file, const Setlist& s) {
  const std::string stem = paths::path_text(file.stem());
  std::string kept;
  // Underscores of the stem stay; only what the file-name filter replaces becomes a space.
  size_t from = 0;
  for (;;) {
    const size_t bar = stem.find('_', from);
    std::string part = paths::keep_name_characters(stem.substr(from, bar - from), " -");
    std::replace(part.begin(), part.end(), '_', ' ');
    kept += part;
    if (bar == std::string::npos) break;
    kept += '_';
    from = bar + 1;
  }
  std::string base;
  for (char c : kept)
    if (c != ' ' || (!base.empty() && base.back() != ' ')) base += c;
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base.empty()) base = s.name.empty() ? "Setlist" : paths::sanitize_name(s.name) + " copy";
  std::string name = base;
  for (int n = 2; paths::exists_no_follow(paths::setlist_file_path(name)); ++n) name = fmt::format("{} {}", base, n);
  return name + ".json";
}

// Setlist files no name leads to, named at WARN once each while the program runs.
void name_unlisted_file(const fs::path& file, const Setlist& s) {
  static std::mutex mu;
  static std::set<fs::path> named;
  {
    std::lock_guard lock(mu);
    if (!named.insert(file).second) return;
  }
  logf(LogLevel::Warn, kTarget,
       "Setlist file {} is not listed: neither its name '{}' nor its file name leads to it; rename the file to "
       "'{}' to use it",
       paths::log_path(file), s.name, file_name_to_give(file, s));
}

// Reads every setlist file in listing order, logging and skipping the ones that fail and the ones no
// name leads to.
template <class Visit>
Status scan_setlists(Visit&& visit) {
  const fs::path dir = paths::setlists_dir();
  if (!paths::exists(dir)) return {};
  auto entries = paths::list_json_files(dir);
  if (!entries) return entries.take_error();
  for (const auto& file : *entries) {
    auto text = paths::read_text_file(file);
    if (!text) {
      logf(LogLevel::Warn, kTarget, "Failed to read setlist {}: {}", paths::log_path(file),
           text.error().message);
      continue;
    }
    auto setlist = setlist_from_json(*text);
    if (!setlist) {
      logf(LogLevel::Warn, kTarget, "Failed to parse setlist {}: {}", paths::log_path(file),
           setlist.error().message);
      continue;
    }
    auto name = effective_name(*setlist, file);
    if (!name) {
      name_unlisted_file(file, *setlist);
      continue;
    }
    visit(std::move(*name), *setlist);
  }
  return {};
}

// The setlist stored in the file, when it reads as one.
std::optional<Setlist> read_setlist_file(const fs::path& file) {
  auto text = paths::read_text_file(file);
  if (!text) return std::nullopt;
  auto s = setlist_from_json(*text);
  if (!s) return std::nullopt;
  auto name = effective_name(*s, file);
  if (!name) return std::nullopt;
  s->name = std::move(*name);
  return std::move(*s);
}

// Writes the setlist to `file`.
Status write_setlist(const Setlist& setlist, const fs::path& file) {
  auto text = setlist_to_json_pretty(setlist);
  if (!text) return text.take_error();
  if (auto st = paths::write_file_atomic(file, *text); !st) return st;
  logf(LogLevel::Info, kTarget, "Saved setlist '{}' ({} songs)", setlist.name, setlist.song_ids.size());
  return {};
}

// Creates the setlists folder and refuses, with a name-conflict error, a file that holds anything
// but a setlist of one of the names `own` (a file that cannot be read as a setlist included).
Status check_setlist_target(const fs::path& file, std::string_view name,
                            std::initializer_list<std::string_view> own) {
  if (auto st = paths::check_name_fits("Setlist", file); !st) return st;
  std::error_code ec;
  fs::create_directories(paths::setlists_dir(), ec);
  if (ec) return paths::io_error(ec);
  if (!paths::exists_no_follow(file)) return {};
  auto existing = read_setlist_file(file);
  if (!existing) return paths::unreadable_file_conflict("Setlist", name, file);
  if (std::find(own.begin(), own.end(), existing->name) == own.end())
    return paths::name_conflict(fmt::format("Setlist name '{}' is already used by the setlist '{}'",
                                            name, existing->name));
  return {};
}

Status remove_setlist_file(const fs::path& file, std::string_view name) {
  std::error_code ec;
  if (!fs::remove(file, ec) && ec) return paths::io_error(ec);
  logf(LogLevel::Info, kTarget, "Deleted setlist '{}'", name);
  return {};
}

}  // namespace

Setlist checked_setlist_update(const Setlist& current, Setlist received,
                               const std::function<bool(std::string_view)>& in_library) {
  received.name = current.name;
  std::set<std::string, std::less<>> held(current.song_ids.begin(), current.song_ids.end());
  if (current.active_song_id) held.insert(*current.active_song_id);
  std::map<std::string, bool, std::less<>> asked;
  auto known = [&](const std::string& id) {
    if (held.contains(id)) return true;
    auto [it, fresh] = asked.try_emplace(id, false);
    if (fresh) {
      it->second = in_library(id);
      if (!it->second)
        logf(LogLevel::Info, kTarget, "Setlist '{}': left out song {}, which the library does not have",
             current.name, id);
    }
    return it->second;
  };
  std::erase_if(received.song_ids, [&](const std::string& id) { return !known(id); });
  if (received.active_song_id && !known(*received.active_song_id)) {
    const auto& kept = current.active_song_id;
    const bool listed =
        kept && std::find(received.song_ids.begin(), received.song_ids.end(), *kept) != received.song_ids.end();
    received.active_song_id = listed ? kept : std::nullopt;
  }
  return received;
}

Result<std::vector<std::string>> list_setlist_names() {
  std::vector<std::string> names;
  auto st = scan_setlists([&](std::string name, const Setlist&) { names.push_back(std::move(name)); });
  if (!st) return st.take_error();
  // std::string compares its bytes as unsigned char: a bytewise order.
  std::stable_sort(names.begin(), names.end());
  return names;
}

Result<std::vector<SetlistInfo>> list_setlist_info() {
  std::vector<SetlistInfo> infos;
  auto st = scan_setlists([&](std::string name, const Setlist& s) {
    infos.push_back(SetlistInfo{std::move(name), s.song_ids.size()});
  });
  if (!st) return st.take_error();
  sort_setlist_infos(infos);
  return infos;
}

void sort_setlist_infos(std::vector<SetlistInfo>& infos) {
  // Bytewise: std::string compares its bytes as unsigned char.
  std::stable_sort(infos.begin(), infos.end(),
                   [](const SetlistInfo& a, const SetlistInfo& b) { return a.name < b.name; });
}

void name_unlisted_setlist_files() {
  (void)scan_setlists([](std::string, const Setlist&) {});
}

Result<Setlist> load_named_setlist(std::string_view name) {
  const fs::path file = paths::setlist_file_path(name);
  if (!paths::exists(file)) return paths::not_found(fmt::format("Setlist not found: {}", name));
  auto text = paths::read_text_file(file);
  if (!text) return text.take_error();
  auto s = setlist_from_json(*text);
  if (!s) return s.take_error();
  // The name's own file: its sanitised name, the stem, always leads to it.
  s->name = s->name.empty() ? std::string(name) : effective_name(*s, file).value_or(std::string(name));
  return std::move(*s);
}

Status save_named_setlist(const Setlist& setlist) {
  const fs::path file = paths::setlist_file_path(setlist.name);
  if (auto st = check_setlist_target(file, setlist.name, {setlist.name}); !st) return st;
  return write_setlist(setlist, file);
}

Status set_aside_unreadable_setlist(std::string_view name) {
  const fs::path file = paths::setlist_file_path(name);
  if (!paths::exists_no_follow(file) || read_setlist_file(file)) return {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  fs::path aside = file;
  aside += fmt::format(".damaged-{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (const int err = paths::rename_no_replace(file, aside); err != 0) return paths::io_error(err);
  logf(LogLevel::Warn, kTarget, "Setlist file {} cannot be read; moved it to {}", paths::log_path(file),
       paths::log_path(aside));
  return {};
}

Status delete_named_setlist(std::string_view name) {
  const fs::path file = paths::setlist_file_path(name);
  if (!paths::exists(file)) return {};
  // A file holding another setlist, whose name merely leads to the same file, is not this one's to
  // remove. A file that does not read as a setlist goes.
  if (auto existing = read_setlist_file(file); existing && existing->name != name)
    return Error(fmt::format("The setlist file of '{}' holds the setlist '{}'; nothing was deleted", name,
                             existing->name));
  return remove_setlist_file(file, name);
}

Result<Setlist> rename_named_setlist(std::string_view old_name, std::string_view new_name) {
  auto loaded = load_named_setlist(old_name);
  if (!loaded) return loaded.take_error();
  Setlist s = std::move(*loaded);
  s.name = std::string(new_name);
  const fs::path old_file = paths::setlist_file_path(old_name);
  const fs::path new_file = paths::setlist_file_path(new_name);
  const bool same_file = new_file == old_file;
  // The new name's file is either the old file itself (names that sanitise alike), just read as
  // this very setlist, or must be free: a setlist already stored there, even under exactly the
  // new name, is another setlist and is never replaced.
  if (!same_file) {
    if (auto st = check_setlist_target(new_file, new_name, {}); !st) return st.take_error();
  }
  // What a failed step puts back: the old file's bytes when it is rewritten in place, and the
  // marker's when it follows the rename (it named the old setlist, under this name or another that
  // maps to the old file).
  std::optional<std::string> old_bytes;
  if (same_file) {
    auto bytes = paths::read_file(old_file);
    if (!bytes) return bytes.take_error();
    old_bytes = std::move(*bytes);
  }
  std::optional<std::string> old_marker;
  if (auto marker = paths::read_last_setlist();
      marker && (*marker == old_name || paths::setlist_file_path(*marker) == old_file)) {
    auto bytes = paths::read_file(paths::last_setlist_path());
    if (!bytes) return bytes.take_error();
    old_marker = std::move(*bytes);
  }

  // New file, marker, then the old file's removal: the setlist the marker names exists at every
  // step, so a crash at any point leaves the setlist the program opens (and perhaps the old one
  // beside it, nothing lost).
  auto step = [](SetlistRenameStep st, auto&& act) -> Status {
    if (const int err = step_fault(st); err != 0) return paths::io_error(err);
    return act();
  };
  auto undone = [&](const Status& st) {
    if (!st)
      logf(LogLevel::Error, kTarget, "Could not undo a step of the rename of setlist '{}': {}", old_name,
           st.error().message);
  };
  // The old content back in the one file, or the new file gone.
  auto undo_new_file = [&] {
    if (old_bytes) return undone(paths::write_file_atomic(old_file, *old_bytes));
    if (::unlink(new_file.c_str()) != 0 && errno != ENOENT) undone(paths::io_error(errno));
  };
  if (auto st = step(SetlistRenameStep::WriteNew, [&] { return write_setlist(s, new_file); }); !st)
    return st.take_error();
  if (old_marker) {
    if (auto st = step(SetlistRenameStep::WriteMarker, [&] { return paths::write_last_setlist(new_name); }); !st) {
      undo_new_file();
      return st.take_error();
    }
  }
  if (!same_file) {
    if (auto st = step(SetlistRenameStep::RemoveOld, [&] { return remove_setlist_file(old_file, old_name); }); !st) {
      if (old_marker) undone(paths::write_file_atomic(paths::last_setlist_path(), *old_marker));
      undo_new_file();
      return st.take_error();
    }
  }
  logf(LogLevel::Info, kTarget, "Renamed setlist '{}' \u2192 '{}'", old_name, new_name);
  return s;
}

}  // namespace nusk_core::songs

// ---------------------------------------------------------------------------------------------
// JSON forms

#include "core/json/record.hpp"
#include "core/library_json.hpp"

namespace nusk_core::songs {

using namespace nusk_core::json;

namespace {

const auto kSetlist = record<Setlist>(
    "struct Setlist", "struct Setlist with 3 elements", field("name", &Setlist::name),
    field("song_ids", &Setlist::song_ids).also_as("session_ids"),
    field("active_song_id", &Setlist::active_song_id).optional().also_as("active_session_id"));

const auto kSetlistInfo = record<SetlistInfo>("struct SetlistInfo", "struct SetlistInfo with 2 elements",
                                              field("name", &SetlistInfo::name),
                                              field("song_count", &SetlistInfo::song_count));

}  // namespace

bool json_read(Source& s, Setlist& v) { return read_record(s, v, kSetlist); }
void json_write(Writer& w, const Setlist& v) { write_record(w, v, kSetlist); }
bool json_read(Source& s, SetlistInfo& v) { return read_record(s, v, kSetlistInfo); }
void json_write(Writer& w, const SetlistInfo& v) { write_record(w, v, kSetlistInfo); }

Result<Setlist> setlist_from_json(std::string_view text) { return library_json::from_text<Setlist>(text); }
Result<std::string> setlist_to_json_pretty(const Setlist& s) { return library_json::file_text(s); }
Result<std::string> setlist_to_json(const Setlist& s) { return json::to_string(s); }
Result<std::string> setlist_info_to_json(const SetlistInfo& s) { return json::to_string(s); }

}  // namespace nusk_core::songs
