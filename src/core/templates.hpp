#pragma once
// Session templates: reusable song set-ups. Five built-in ones are made by the program; user
// templates are indented JSON files in templates/<sanitised name>.json, found by id.
#include <cstdint>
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
Result<std::string> template_to_json_pretty(const SessionTemplate& t);
Result<std::string> template_to_json(const SessionTemplate& t);
Result<std::string> template_meta_to_json(const TemplateMeta& m);

bool json_read(json::Source& s, SessionTemplate& v);
void json_write(json::Writer& w, const SessionTemplate& v);
bool json_read(json::Source& s, TemplateMeta& v);
void json_write(json::Writer& w, const TemplateMeta& v);

// The five built-in templates, new records on every call, in their fixed order.
std::vector<SessionTemplate> builtin_templates();

// A built-in by id, else the first user file holding the id; "Template not found: {}".
Result<SessionTemplate> load_template(std::string_view id);

// Writes a user template (giving it a new id when it has none). Refuses built-ins and, with a
// name-conflict error, a name whose file holds a different template.
Status save_template(SessionTemplate& t);

// Built-ins and user templates, built-ins first, each group by name (bytewise, stable).
Result<std::vector<TemplateMeta>> list_templates();
void sort_template_metas(std::vector<TemplateMeta>& metas);

// Removes the user template file that holds the id.
Status delete_template(std::string_view id);

}  // namespace nusk_core::templates
