#pragma once
// Setlists: named, ordered lists of song ids with the active song, one indented JSON file each in
// setlists/<sanitised name>.json.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/fwd.hpp"
#include "core/result.hpp"

namespace nusk_core::songs {

struct Setlist {
  std::string name;
  std::vector<std::string> song_ids;
  std::optional<std::string> active_song_id;
  bool operator==(const Setlist&) const = default;
};

struct SetlistInfo {
  std::string name;
  uint64_t song_count = 0;
  bool operator==(const SetlistInfo&) const = default;
};

// JSON forms: the reader also takes "session_ids" and "active_session_id"; the file form is
// indented by two spaces, the network form compact.
Result<Setlist> setlist_from_json(std::string_view text);
Result<std::string> setlist_to_json_pretty(const Setlist& s);
Result<std::string> setlist_to_json(const Setlist& s);
Result<std::string> setlist_info_to_json(const SetlistInfo& s);

bool json_read(json::Source& s, Setlist& v);
void json_write(json::Writer& w, const Setlist& v);
bool json_read(json::Source& s, SetlistInfo& v);
void json_write(json::Writer& w, const SetlistInfo& v);

// The current setlist `current` replaced by what a client sent, checked against what is there: the
// ids `current` holds (listed, or as its active song) stay, in the order sent, repeats as sent; an
// id it does not hold stays only when `in_library` finds the song (it may read files; asked once per
// id); every other id is left out, named at INFO. An active song id that is neither held nor found
// gives way to the active song `current` had, or none when that one is not in the new list. The
// name is `current`'s.
Setlist checked_setlist_update(const Setlist& current, Setlist received,
                               const std::function<bool(std::string_view)>& in_library);

// Names of the stored setlists, sorted bytewise (stable); unreadable or unparsable files are
// logged at WARN and left out, and so are files that neither their name inside nor their file's
// name leads to (a copy made by hand as "Gig (copy).json"): each is named at WARN once while the
// program runs, with a file name to give it.
Result<std::vector<std::string>> list_setlist_names();
Result<std::vector<SetlistInfo>> list_setlist_info();
void sort_setlist_infos(std::vector<SetlistInfo>& infos);

// The setlist stored under the name's file; "Setlist not found: {}" when there is none.
Result<Setlist> load_named_setlist(std::string_view name);

// Writes the setlist's file atomically (creating the setlists folder). Refuses, with a
// name-conflict error, a name whose file holds a different setlist (another name).
Status save_named_setlist(const Setlist& setlist);

// Before the setlist of this name is saved over a damaged file: when something at the name's file
// cannot be read as a setlist, it is renamed to "<file name>.damaged-<UTC yyyymmddThhmmssZ>" beside
// it (WARN naming both), so the save can go ahead and nothing is lost. Nothing happens when the
// file is missing or reads as a setlist.
Status set_aside_unreadable_setlist(std::string_view name);

// Names at WARN, once while the program runs, each setlist file that no name leads to (as the
// listings do); for the start.
void name_unlisted_setlist_files();

// Removes the name's file when it holds that setlist (or does not read as one); succeeds silently
// when there is none. Refuses, removing nothing, a file holding a setlist of another name (one that
// leads to the same file).
Status delete_named_setlist(std::string_view name);

// Renames a setlist: its file, and the last-used marker when it named the old setlist by any name
// that maps to the old file. In this order: the new file is written, the marker moved, the old
// file removed; so the setlist the marker names is stored at every step, and a crash leaves it
// (perhaps beside the old file, which then lists too). A step that fails undoes the ones before
// it, the marker included, so on failure nothing has changed. Refuses, with a name-conflict
// error, a new name whose file holds another setlist.
Result<Setlist> rename_named_setlist(std::string_view old_name, std::string_view new_name);

// The steps of rename_named_setlist, for the tests' step hooks (core/step_hooks.hpp).
enum class SetlistRenameStep { WriteNew, WriteMarker, RemoveOld };

}  // namespace nusk_core::songs
