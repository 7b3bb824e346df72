#include "core/templates.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/step_hooks.hpp"
#include "core/text.hpp"

namespace nusk_core::templates {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "nusk_core::templates";

// -6 dB as stored for sends that are not a channel's own bus: the float nearest 0.501187.
constexpr float kSendMinus6dB = 0.501187f;

struct ChannelDef {
  const char* name;
  const char* color;
  float volume;
  const char* unity_bus;
};

struct BusDef {
  const char* name;
  const char* color;  // nullptr: no colour
};

SessionTemplate make_builtin(const char* id, const char* name, const char* description,
                             std::initializer_list<ChannelDef> channels, std::initializer_list<BusDef> buses,
                             bool click_enabled) {
  SessionTemplate t;
  t.id = id;
  t.name = name;
  t.description = description;
  t.built_in = true;
  t.click_enabled = click_enabled;
  uint64_t bus_id = 0;
  for (const auto& b : buses) {
    t.bus_names.emplace_back(b.name);
    t.bus_colors.push_back(b.color ? std::optional<std::string>(b.color) : std::nullopt);
    t.mixer_state.buses.push_back(audio_types::Bus{bus_id++, b.name, 1.0f, false});
  }
  uint64_t ch_id = 0;
  for (const auto& c : channels) {
    t.channel_names.emplace_back(c.name);
    t.channel_colors.emplace_back(c.color);
    audio_types::ChannelState ch;
    ch.id = ch_id++;
    ch.name = c.name;
    ch.volume = c.volume;
    uint64_t send_bus = 0;
    for (const auto& b : buses) {
      audio_types::BusSend s;
      s.bus_id = send_bus++;
      s.volume = std::string_view(b.name) == c.unity_bus ? 1.0f : kSendMinus6dB;
      ch.sends.push_back(s);
    }
    t.mixer_state.channels.push_back(std::move(ch));
  }
  return t;
}

constexpr const char* kGreen = "#34d399";
constexpr const char* kBlue = "#3b82f6";
constexpr const char* kAmber = "#f59e0b";
constexpr const char* kViolet = "#8b5cf6";
constexpr const char* kMint = "#6ee7b7";
constexpr const char* kRed = "#ef4444";
constexpr const char* kPink = "#ec4899";

Error template_not_found(std::string_view id) { return Error(fmt::format("Template not found: {}", id)); }

// Every user template file holding the id, in listing order, with its template; only one when
// `first_only`: the first that is a file of its own, else the first symbolic link (a change is
// written to the file itself, never through a link the user made to it, which would replace the
// link and leave the file it points to behind). Files that cannot be read or parsed are passed
// over.
Result<std::vector<FoundTemplate>> user_template_files(std::string_view id, bool first_only) {
  const fs::path dir = paths::templates_dir();
  std::vector<FoundTemplate> found;
  if (!paths::exists(dir)) return found;
  auto entries = paths::list_json_files(dir);
  if (!entries) return entries.take_error();
  std::optional<FoundTemplate> first_link;
  for (const auto& file : *entries) {
    auto t = read_template_file(file);
    if (!t || t->id != id) continue;
    std::error_code ec;
    if (first_only && fs::is_symlink(file, ec)) {
      if (!first_link) first_link = FoundTemplate{std::move(*t), file};
      continue;
    }
    found.push_back(FoundTemplate{std::move(*t), file});
    if (first_only) break;
  }
  if (found.empty() && first_link) found.push_back(std::move(*first_link));
  return found;
}

Error name_used_by(std::string_view name, std::string_view other) {
  return paths::name_conflict(fmt::format("Template name '{}' is already used by the template '{}'", name, other));
}

// The name a template shows is the name it reserves, wherever its file is: refuses a name that
// another listed template (a built-in, or a user file that reads) shows, or whose file name it
// shares ("AC/DC" and "AC_DC" both make AC_DC.json).
Status check_name_unused(const SessionTemplate& t) {
  const std::string file_name = paths::sanitize_name(t.name);
  auto takes = [&](const SessionTemplate& other) {
    return other.id != t.id && (other.name == t.name || paths::sanitize_name(other.name) == file_name);
  };
  for (const auto& b : builtin_templates())
    if (takes(b)) return name_used_by(t.name, b.name);
  const fs::path dir = paths::templates_dir();
  if (!paths::exists(dir)) return {};
  auto entries = paths::list_json_files(dir);
  if (!entries) return entries.take_error();
  for (const auto& file : *entries)
    if (auto other = read_template_file(file); other && takes(*other)) return name_used_by(t.name, other->name);
  return {};
}

// Makes the templates folder and checks that `t` may be written to `file`: the name fits the file
// system, no other template shows it (check_name_unused, when `name_is_new`), and whatever is at
// `file` already is this very template. A file that does not read as a template may be a damaged
// one, and one holding another template is that template's: neither is ever overwritten (a
// name-conflict error, naming the file when the template there shows another name).
Status check_template_target(const fs::path& file, const SessionTemplate& t, bool name_is_new) {
  if (auto st = paths::check_name_fits("Template", file); !st) return st;
  std::error_code ec;
  fs::create_directories(paths::templates_dir(), ec);
  if (ec) return paths::io_error(ec);
  if (name_is_new) {
    if (auto st = check_name_unused(t); !st) return st;
  }
  if (!paths::exists_no_follow(file)) return {};
  auto existing = read_template_file(file);
  if (!existing) return paths::unreadable_file_conflict("Template", t.name, file);
  if (existing->id == t.id) return {};
  if (paths::sanitize_name(existing->name) == paths::sanitize_name(t.name)) return name_used_by(t.name, existing->name);
  return paths::name_conflict(fmt::format("Template name '{}' is already used by {}, which holds the template '{}'",
                                          t.name, paths::log_path(file), existing->name));
}

}  // namespace

std::optional<SessionTemplate> read_template_file(const fs::path& file) {
  auto text = paths::read_text_file(file);
  if (!text) return std::nullopt;
  auto t = template_from_json(*text);
  if (!t) return std::nullopt;
  return std::move(*t);
}

TemplateMeta SessionTemplate::meta() const {
  return TemplateMeta{id, name, description, built_in, channel_names.size(), bus_names.size()};
}

std::vector<SessionTemplate> builtin_templates() {
  std::vector<SessionTemplate> out;
  out.push_back(make_builtin("builtin-blank", "Blank", "Empty session with 1 output bus", {},
                             {{"FOH", nullptr}}, false));
  out.push_back(make_builtin("builtin-solo-artist", "Solo Artist",
                             "2 channels, 2 buses \u2014 vocalist/instrumentalist",
                             {{"Vocal", kGreen, 0.8f, "FOH"}, {"Instrument", kBlue, 0.7f, "FOH"}},
                             {{"FOH", nullptr}, {"Artist IEM", kGreen}}, false));
  out.push_back(make_builtin("builtin-duo", "Duo", "4 channels, 3 buses \u2014 two performers",
                             {{"Vocal 1", kGreen, 0.8f, "FOH"},
                              {"Vocal 2", kBlue, 0.8f, "FOH"},
                              {"Guitar", kAmber, 0.7f, "FOH"},
                              {"Keys", kViolet, 0.7f, "FOH"}},
                             {{"FOH", nullptr}, {"Artist 1 IEM", kGreen}, {"Artist 2 IEM", kBlue}}, false));
  out.push_back(make_builtin("builtin-5-piece-band", "5-Piece Band",
                             "8 channels, 6 buses \u2014 vocals, guitar, bass, keys, drums",
                             {{"Lead Vocal", kGreen, 0.8f, "FOH"},
                              {"BV 1", kMint, 0.7f, "FOH"},
                              {"Guitar", kAmber, 0.7f, "Guitarist IEM"},
                              {"Bass", kRed, 0.7f, "Bassist IEM"},
                              {"Keys", kViolet, 0.7f, "Keys IEM"},
                              {"Kick", kPink, 0.75f, "Drummer IEM"},
                              {"Snare", kPink, 0.7f, "Drummer IEM"},
                              {"OH", kPink, 0.65f, "Drummer IEM"}},
                             {{"FOH", nullptr},
                              {"Singer IEM", kGreen},
                              {"Guitarist IEM", kAmber},
                              {"Bassist IEM", kRed},
                              {"Keys IEM", kViolet},
                              {"Drummer IEM", kPink}},
                             true));
  out.push_back(make_builtin("builtin-worship-band", "Worship Band",
                             "10 channels, 7 buses \u2014 worship team with drums",
                             {{"Worship Leader", kGreen, 0.8f, "FOH"},
                              {"BV 1", kMint, 0.7f, "FOH"},
                              {"BV 2", kMint, 0.7f, "FOH"},
                              {"Electric", kAmber, 0.7f, "Electric IEM"},
                              {"Acoustic", kAmber, 0.7f, "Leader IEM"},
                              {"Bass", kRed, 0.7f, "FOH"},
                              {"Keys", kViolet, 0.7f, "Keys IEM"},
                              {"Kick", kPink, 0.75f, "Drummer IEM"},
                              {"Snare", kPink, 0.7f, "Drummer IEM"},
                              {"OH", kPink, 0.65f, "Drummer IEM"}},
                             {{"FOH", nullptr},
                              {"Leader IEM", kGreen},
                              {"BV 1 IEM", kMint},
                              {"BV 2 IEM", kMint},
                              {"Electric IEM", kAmber},
                              {"Keys IEM", kViolet},
                              {"Drummer IEM", kPink}},
                             true));
  return out;
}

Result<FoundTemplate> find_template(std::string_view id) {
  for (auto& t : builtin_templates())
    if (t.id == id) return FoundTemplate{std::move(t), {}};
  auto found = user_template_files(id, true);
  if (!found) return found.take_error();
  if (found->empty()) return template_not_found(id);
  return std::move(found->front());
}

Result<SessionTemplate> load_template(std::string_view id) {
  auto found = find_template(id);
  if (!found) return found.take_error();
  return std::move(found->t);
}

Status save_template(SessionTemplate& t) {
  if (t.built_in) return Error("Cannot modify built-in templates");
  if (t.id.empty()) {
    auto id = ids::new_uuid_v4();
    if (!id) return id.take_error();
    t.id = std::move(*id);
  }
  const fs::path file = paths::template_file_path(t.name);
  if (auto st = check_template_target(file, t, true); !st) return st;
  auto text = template_to_json_pretty(t);
  if (!text) return text.take_error();
  if (auto st = paths::write_file_atomic(file, *text); !st) return st;
  logf(LogLevel::Info, kTarget, "Saved template '{}' to {}", t.name, paths::log_path(file));
  return {};
}

Status store_changed_template(const SessionTemplate& t, const fs::path& from) {
  if (t.built_in) return Error("Cannot modify built-in templates");
  const fs::path to = paths::template_file_path(t.name);
  std::error_code ec;
  // The two names may lead to one file (the same file name, or a case-blind file system).
  bool moves = to != from && !fs::equivalent(from, to, ec);
  auto old = paths::read_file(from);
  if (!old) return old.take_error();
  auto before = template_from_json(*old);
  const bool renamed = !before || before->name != t.name;
  if (moves || renamed) {
    if (auto st = check_template_target(to, t, renamed); !st) {
      // The name stays: a template whose name's file another holds (a copy by hand that kept
      // the name) is changed where it is.
      if (renamed) return st;
      moves = false;
    }
  }
  auto text = template_to_json_pretty(t);
  if (!text) return text.take_error();
  // First the new content where the template is, then that one file to its new name in one rename:
  // at every step one file holds the id, under the old name or the new one.
  if (const int err = step_fault(TemplateRenameStep::WriteInPlace); err != 0) return paths::io_error(err);
  if (auto st = paths::write_file_atomic(from, *text); !st) return st;
  if (moves) {
    int err = step_fault(TemplateRenameStep::Move);
    // What stands at the new name was checked to be this template (a second file of it): replaced.
    if (err == 0)
      err = paths::exists_no_follow(to) ? (::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno)
                                        : paths::rename_no_replace(from, to);
    if (err != 0) {
      if (auto undo = paths::write_file_atomic(from, *old); !undo)
        logf(LogLevel::Error, kTarget, "Could not put back template file {}: {}", paths::log_path(from),
             undo.error().message);
      return paths::io_error(err);
    }
    paths::sync_folder(to.parent_path());
  }
  logf(LogLevel::Info, kTarget, "Saved template '{}' to {}", t.name, paths::log_path(to));
  return {};
}

void sort_template_metas(std::vector<TemplateMeta>& metas) {
  std::stable_sort(metas.begin(), metas.end(), [](const TemplateMeta& a, const TemplateMeta& b) {
    if (a.built_in != b.built_in) return a.built_in;
    return a.name < b.name;  // bytewise
  });
}

Result<std::vector<TemplateMeta>> list_templates() {
  std::vector<TemplateMeta> metas;
  for (const auto& t : builtin_templates()) metas.push_back(t.meta());
  const fs::path dir = paths::templates_dir();
  if (paths::exists(dir)) {
    auto entries = paths::list_json_files(dir);
    if (!entries) return entries.take_error();
    // A file is listed once, however many names lead to it (a symbolic link made to it by hand).
    std::set<std::pair<dev_t, ino_t>> listed;
    for (const auto& file : *entries) {
      struct stat st;
      if (::stat(file.c_str(), &st) == 0 && !listed.emplace(st.st_dev, st.st_ino).second) continue;
      auto text = paths::read_text_file(file);
      if (!text) {
        logf(LogLevel::Warn, kTarget, "Failed to read template {}: {}", paths::log_path(file),
             text.error().message);
        continue;
      }
      auto t = template_from_json(*text);
      if (!t) {
        logf(LogLevel::Warn, kTarget, "Failed to parse template {}: {}", paths::log_path(file),
             t.error().message);
        continue;
      }
      metas.push_back(t->meta());
    }
  }
  sort_template_metas(metas);
  return metas;
}

Status delete_template(std::string_view id) {
  if (id.starts_with("builtin-")) return Error("Cannot delete built-in templates");
  if (!paths::exists(paths::templates_dir())) return template_not_found(id);
  auto found = user_template_files(id, false);
  if (!found) return found.take_error();
  if (found->empty()) return template_not_found(id);
  // Every file holding the id: a second one (left by an older program's interrupted rename, or
  // copied by hand) would otherwise keep the template listed.
  for (const auto& [t, file] : *found) {
    std::error_code ec;
    if (!fs::remove(file, ec) && ec) return paths::io_error(ec);
    logf(LogLevel::Info, kTarget, "Deleted template '{}' ({})", t.name, paths::log_path(file));
  }
  return {};
}

}  // namespace nusk_core::templates

// ---------------------------------------------------------------------------------------------
// JSON forms

#include "core/json/record.hpp"
#include "core/library_json.hpp"

namespace nusk_core::templates {

using namespace nusk_core::json;

namespace {

const auto kTemplate = record<SessionTemplate>(
    "struct SessionTemplate", "struct SessionTemplate with 13 elements", field("id", &SessionTemplate::id),
    field("name", &SessionTemplate::name), field("description", &SessionTemplate::description),
    field("built_in", &SessionTemplate::built_in), field("channel_names", &SessionTemplate::channel_names),
    field("channel_colors", &SessionTemplate::channel_colors).or_default(),
    field("bus_names", &SessionTemplate::bus_names),
    field("bus_colors", &SessionTemplate::bus_colors).or_default(),
    field("mixer_state", &SessionTemplate::mixer_state),
    field("click_enabled", &SessionTemplate::click_enabled).or_default(),
    field("click_sound", &SessionTemplate::click_sound).or_default(),
    field("multitrack_recording", &SessionTemplate::multitrack_recording).or_default(),
    field("recording_format", &SessionTemplate::recording_format).or_default(types::default_recording_format));

const auto kTemplateMeta = record<TemplateMeta>(
    "struct TemplateMeta", "struct TemplateMeta with 6 elements", field("id", &TemplateMeta::id),
    field("name", &TemplateMeta::name), field("description", &TemplateMeta::description),
    field("built_in", &TemplateMeta::built_in), field("channel_count", &TemplateMeta::channel_count),
    field("bus_count", &TemplateMeta::bus_count));

}  // namespace

bool json_read(Source& s, SessionTemplate& v) { return read_record(s, v, kTemplate); }
void json_write(Writer& w, const SessionTemplate& v) { write_record(w, v, kTemplate); }
bool json_read(Source& s, TemplateMeta& v) { return read_record(s, v, kTemplateMeta); }
void json_write(Writer& w, const TemplateMeta& v) { write_record(w, v, kTemplateMeta); }

Result<SessionTemplate> template_from_json(std::string_view text) {
  return library_json::from_text<SessionTemplate>(text);
}
Result<std::string> template_to_json_pretty(const SessionTemplate& t) { return library_json::file_text(t); }
Result<std::string> template_to_json(const SessionTemplate& t) { return json::to_string(t); }
Result<std::string> template_meta_to_json(const TemplateMeta& m) { return json::to_string(m); }

}  // namespace nusk_core::templates
