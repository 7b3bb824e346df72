#pragma once
// Session templates: reusable song set-ups. Five built-in ones are made by the program; user
// templates are indented JSON files in templates/<sanitised name>.json, found by id.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/audio_types.hpp"
#include "core/json/fwd.hpp"
#include "core/result.hpp"
#include "core/types.hpp"

namespace nusk_core::templates {

struct TemplateMeta {
  std::string id;
  std::string name;
  std::string description;
  bool built_in = false;
  uint64_t channel_count = 0;
  uint64_t bus_count = 0;
  bool operator==(const TemplateMeta&) const = default;
};

struct SessionTemplate {
  std::string id;
  std::string name;
  std::string description;
  bool built_in = false;
  std::vector<std::string> channel_names;
  std::vector<std::optional<std::string>> channel_colors;
  std::vector<std::string> bus_names;
  std::vector<std::optional<std::string>> bus_colors;
  audio_types::MixerState mixer_state;
  bool click_enabled = false;
  types::ClickSound click_sound = types::ClickSound::Digital;
  bool multitrack_recording = false;
  std::string recording_format = types::default_recording_format();

  TemplateMeta meta() const;
};

Result<SessionTemplate> template_from_json(std::string_view text);
// The user template stored in a file, when the file reads as one.
std::optional<SessionTemplate> read_template_file(const std::filesystem::path& file);
Result<std::string> template_to_json_pretty(const SessionTemplate& t);
Result<std::string> template_to_json(const SessionTemplate& t);
Result<std::string> template_meta_to_json(const TemplateMeta& m);

bool json_read(json::Source& s, SessionTemplate& v);
void json_write(json::Writer& w, const SessionTemplate& v);
bool json_read(json::Source& s, TemplateMeta& v);
void json_write(json::Writer& w, const TemplateMeta& v);

// The five built-in templates, new records on every call, in their fixed order.
std::vector<SessionTemplate> builtin_templates();

// A template found by id, with the file it was read from (empty for a built-in).
struct FoundTemplate {
  SessionTemplate t;
  std::filesystem::path file;
};

// A built-in by id, else the first user file holding the id; "Template not found: {}" (a
// not-found error).
Result<FoundTemplate> find_template(std::string_view id);
Result<SessionTemplate> load_template(std::string_view id);

// Writes a user template (giving it a new id when it has none) to its name's file. Refuses
// built-ins and, with a name-conflict error, a name that another listed template shows or whose
// file name it shares (the name a template shows is the name it reserves), and a name whose file
// holds a different template or does not read as a template.
Status save_template(SessionTemplate& t);

// Stores a user template read from `from` (find_template) with its changes, a new name among them
// perhaps. The file it was read from is rewritten in place first and then, when the name leads to
// another file, renamed to that file, so that one file holds the id at every step: a crash leaves
// the template under its old name or its new one, never twice (the start-up finishes a move a
// crash cut off: settle_template_files). Refuses like save_template; a name the template had
// already is not refused for being shown by another template. A rename that fails puts the old
// content back, so on failure nothing has changed. Logs "Saved template '{}' to {}".
Status store_changed_template(const SessionTemplate& t, const std::filesystem::path& from);

// The steps of store_changed_template, for the tests' step hooks (core/step_hooks.hpp).
enum class TemplateRenameStep { WriteInPlace, Move };

// Built-ins and user templates, built-ins first, each group by name (bytewise, stable).
Result<std::vector<TemplateMeta>> list_templates();
void sort_template_metas(std::vector<TemplateMeta>& metas);

// Removes every user template file that holds the id, each logged ("Deleted template '{}' ({})").
Status delete_template(std::string_view id);

}  // namespace nusk_core::templates
