// Copies from another moment: a screen reads the running settings or the current setlist, another
// screen loads a song or creates one, and the first sends back what it read (as a client that keeps
// the JSON it was given sends it: the tag inside, or as If-Match), unchanged or with one change.
// With `check` (the devices paused) the outcome is looked at at once (invariant 5): the song loaded
// meanwhile runs with its own settings and keeps them in its file; the setlist still holds the
// song created meanwhile and names the song loaded meanwhile as its active one. The answer itself
// (409 or 412 when the copy was stale) is only logged: what counts is what the program kept.
#include <fmt/format.h>

#include <algorithm>

#include "core/content_tag.hpp"
#include "core/json/json.hpp"
#include "core/library_json.hpp"
#include "core/setlists.hpp"
#include "core/song_settings.hpp"
#include "core/songs.hpp"
#include "core/types.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

using nusk_core::json::Value;
using nusk_core::songs::Setlist;
using nusk_core::types::ServerConfig;

// The member `key` of an object value, or nothing.
Value* member(Value& object, std::string_view key) {
  if (object.kind() != Value::Kind::Object) return nullptr;
  for (auto& m : object.as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

// What a screen sends back: the JSON it read, its tag kept inside, or taken out and sent as
// If-Match (then `if_match` is set).
struct SentBack {
  std::string body;
  std::optional<std::string> if_match;
};
SentBack send_back(Value copy, bool tag_as_if_match) {
  SentBack out;
  if (tag_as_if_match && copy.kind() == Value::Kind::Object) {
    auto& members = copy.as_object();
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->key != nusk_core::kTagKey || it->value.kind() != Value::Kind::String) continue;
      out.if_match = "\"" + it->value.as_string() + "\"";
      members.erase(it);
      break;
    }
  }
  out.body = nusk_core::json::to_string(copy);
  return out;
}

// A second screen of the same device (its rights and address), named apart in the log.
Device second_screen(const Device& d) {
  Device other;
  other.name = d.name + "-laptop";
  other.scope = d.scope;
  other.bus = d.bus;
  other.token = d.token;
  other.address = d.address;
  return other;
}

// A song's shape as settings carry it: its channels, buses and track files.
struct Shape {
  std::vector<std::string> channels, buses, tracks;
  bool operator==(const Shape&) const = default;
  std::string text() const {
    return fmt::format("{} channels, {} buses, tracks [{}]", channels.size(), buses.size(), fmt::join(tracks, ", "));
  }
};
template <class Settings>
Shape shape_of(const Settings& s) {
  Shape out{s.channel_names, s.bus_names, {}};
  for (const auto& t : s.file_tracks) out.tracks.push_back(t.file_path);
  return out;
}

}  // namespace

void Run::stale_settings(Device& d, bool check) {
  Device laptop = second_screen(d);
  auto rest = [this](const Device& who, HttpRequest req, double bound) {
    return device_rest(*this, who, std::move(req), bound);
  };
  // The tablet reads the settings of the song that runs.
  const HttpResult read = rest(d, request("GET", "/api/config"), 5);
  nusk_core::Result<Value> copy = nusk_core::Error("not read");
  if (read.status == 200) copy = nusk_core::json::parse_value(read.body);
  if (!copy.ok()) return;
  // The laptop loads another song that reads.
  const auto running = running_song();
  std::vector<SongModel> others;
  for (const auto& s : model.songs())
    if (s.id != running && song_reads(s.id) && !s.files_deleted) others.push_back(s);
  if (others.empty()) return;
  const SongModel other = others[d.rng() % others.size()];
  const HttpResult loaded = rest(laptop, request("POST", "/api/songs/" + other.id + "/load"), 30);
  note_song_load(other.id, loaded);
  // What the load made the settings: what the song must keep.
  std::optional<ServerConfig> after_load;
  if (check && loaded.status == 200) after_load = answer_as<ServerConfig>(rest(laptop, request("GET", "/api/config"), 5));

  // The tablet sends back what it read, now and then with one change of its own.
  const bool changed = d.rng() % 2 == 0;
  if (changed)
    if (Value* flag = member(*copy, "auto_advance"); flag && flag->kind() == Value::Kind::Bool)
      *flag = Value::boolean(!flag->as_bool());
  const bool as_if_match = d.rng() % 3 == 0;
  const SentBack back = send_back(std::move(*copy), as_if_match);
  HttpRequest post = request("POST", "/api/config", back.body);
  if (back.if_match) post.headers.push_back({"If-Match", *back.if_match});
  const HttpResult posted = rest(d, std::move(post), 30);
  log(fmt::format("{} sent back the settings it read before '{}' was loaded{}{}: {}", d.name, other.name,
                  changed ? ", with a change" : "", as_if_match ? ", its tag as If-Match" : "", posted.status));
  if (!after_load) return;

  // The settings that run are still what the load made them, and the song's file keeps them once
  // they are saved.
  count_check(5);
  const Shape want = shape_of(*after_load);
  auto differs = [&](const Shape& got) {
    return got == want ? std::string("other settings") : got.text();
  };
  std::string found;
  if (const auto now = answer_as<ServerConfig>(rest(laptop, request("GET", "/api/config"), 5)))
    if (nusk_core::json::to_string(*now) != nusk_core::json::to_string(*after_load))
      found += " the running settings have " + differs(shape_of(*now)) + ";";
  const HttpResult saved = rest(laptop, request("PUT", "/api/songs/" + other.id + "/save"), 10);
  if (saved.status == 200) {
    model.mark_saved(other.id);
    if (const auto file = song_file_of(other.id))
      if (auto stored = nusk_core::songs::song_from_json(file->bytes); stored.ok()) {
        // The file as it would be with the settings the load made.
        nusk_core::songs::Song expected = *stored;
        nusk_core::songs::store_running_settings(expected, *after_load);
        if (nusk_core::json::to_string(expected) != nusk_core::json::to_string(*stored))
          found += " its file has " + differs(shape_of(*stored)) + ";";
      }
  }
  if (!found.empty())
    add_break(5, Symptom::StaleSettingsTaken,
              fmt::format("settings read before '{}' ({}) was loaded and sent back (POST answered {}) took its "
                          "place:{}",
                          other.name, want.text(), posted.status, found));
}

void Run::stale_setlist_copy(Device& d, bool check) {
  Device laptop = second_screen(d);
  auto rest = [this](const Device& who, HttpRequest req, double bound) {
    return device_rest(*this, who, std::move(req), bound);
  };
  // The tablet reads the current setlist.
  const HttpResult read = rest(d, request("GET", "/api/setlists/current"), 5);
  const auto setlist = answer_as<Setlist>(read);
  nusk_core::Result<Value> copy = nusk_core::Error("not read");
  if (setlist) copy = nusk_core::json::parse_value(read.body);
  if (!copy.ok()) return;
  // The laptop creates a song (it joins the current setlist), or loads one of the setlist's songs
  // other than its active one.
  std::optional<SongModel> made;
  std::optional<SongModel> loaded_song;
  HttpResult loaded;
  std::vector<std::string> others;
  for (const auto& id : setlist->song_ids)
    if (id != setlist->active_song_id && song_reads(id) && model.song(id)) others.push_back(id);
  if (others.empty() || d.rng() % 2 == 0) {
    const std::string name = fmt::format("Brand New {}", ++names);
    made = note_new_song(model, rest(laptop, request("POST", "/api/songs", new_song_body(name)), 10));
    if (!made) return;
  } else {
    loaded_song = model.song(others[d.rng() % others.size()]);
    loaded = rest(laptop, request("POST", "/api/songs/" + loaded_song->id + "/load"), 30);
    note_song_load(loaded_song->id, loaded);
  }
  // The setlist as the laptop's change left it: what it must keep.
  std::optional<Setlist> after_change;
  if (check) after_change = answer_as<Setlist>(rest(laptop, request("GET", "/api/setlists/current"), 5));

  // The tablet sends its copy back reordered.
  if (Value* ids = member(*copy, "song_ids"); ids && ids->kind() == Value::Kind::Array)
    std::shuffle(ids->as_array().begin(), ids->as_array().end(), d.rng);
  const bool as_if_match = d.rng() % 3 == 0;
  const SentBack back = send_back(std::move(*copy), as_if_match);
  HttpRequest put = request("PUT", "/api/setlists/current", back.body);
  if (back.if_match) put.headers.push_back({"If-Match", *back.if_match});
  const HttpResult sent = rest(d, std::move(put), 10);
  log(fmt::format("{} sent back the setlist it read before '{}' was {}{}: {}", d.name,
                  made ? made->name : loaded_song->name, made ? "created" : "loaded",
                  as_if_match ? ", its tag as If-Match" : "", sent.status));
  if (!after_change) return;

  // The setlist keeps what the laptop changed: the song it created, the active song it loaded.
  count_check(5);
  const auto now = answer_as<Setlist>(rest(laptop, request("GET", "/api/setlists/current"), 5));
  if (!now) return;
  auto holds = [](const Setlist& s, const std::string& id) {
    return std::find(s.song_ids.begin(), s.song_ids.end(), id) != s.song_ids.end();
  };
  std::string lost;
  if (made && holds(*after_change, made->id) && !holds(*now, made->id))
    lost = fmt::format("'{}', created meanwhile, is not in it", made->name);
  if (loaded_song && now->active_song_id != after_change->active_song_id)
    lost = fmt::format("its active song is {} instead of {}, which '{}' made it", now->active_song_id.value_or("none"),
                       after_change->active_song_id.value_or("none"), loaded_song->name);
  if (!lost.empty())
    add_break(5, Symptom::StaleSetlistTaken,
              fmt::format("the setlist '{}' read before and sent back (PUT answered {}) undid a change: {}", now->name,
                          sent.status, lost));
}

}  // namespace nusk_soak
