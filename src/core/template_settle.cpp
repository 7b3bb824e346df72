// The start-up settling of the template files: one id in one file, each file at its name's path,
// without removing or replacing anything.
#include "core/template_settle.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/library_json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/step_hooks.hpp"
#include "core/templates.hpp"

namespace nusk_core::templates {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "nusk_core::templates";

bool is_builtin_id(std::string_view id) { return id.starts_with("builtin-"); }

// A regular template file (never a link) with the template it holds and its metadata.
struct HeldFile {
  fs::path path;
  SessionTemplate t;
  struct stat st;
};

// The regular files of the templates folder that read as a template with an id not beginning with
// "builtin-", in file-name order.
std::vector<HeldFile> regular_template_files() {
  std::vector<HeldFile> out;
  auto files = paths::list_json_files(paths::templates_dir());
  if (!files) return out;
  std::sort(files->begin(), files->end());
  for (auto& file : *files) {
    HeldFile held;
    if (::lstat(file.c_str(), &held.st) != 0 || !S_ISREG(held.st.st_mode)) continue;
    auto t = read_template_file(file);
    if (!t || is_builtin_id(t->id)) continue;
    held.path = std::move(file);
    held.t = std::move(*t);
    out.push_back(std::move(held));
  }
  return out;
}

bool written_before(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

// The text of a template file with only its id changed: it goes through the JSON module's
// in-memory value, which keeps every member (keys this program does not know among them) in
// document order, and is written in the library's file form. The result must read as a template
// holding the new id.
Result<std::string> text_with_id(const fs::path& file, const std::string& id) {
  auto text = paths::read_text_file(file);
  if (!text) return text.take_error();
  auto doc = json::parse_value(*text);
  if (!doc) return doc.take_error();
  json::Value* slot = nullptr;
  if (doc->kind() == json::Value::Kind::Object) {
    for (auto& m : doc->as_object())
      if (m.key == "id") {
        slot = &m.value;
        break;
      }
  } else if (doc->kind() == json::Value::Kind::Array && !doc->as_array().empty()) {
    slot = &doc->as_array().front();  // the array form: the field values in order, the id first
  }
  if (!slot) return Error("the file holds no id");
  *slot = json::Value::string(id);
  auto out = library_json::file_text(*doc);
  if (!out) return out;
  auto back = template_from_json(*out);
  if (!back || back->id != id) return Error("the file does not read back with its new id");
  return out;
}

// Writes a fresh id into `file`, keeping its permission bits; the new id, or the error.
Result<std::string> give_new_id(const HeldFile& file) {
  auto id = ids::new_uuid_v4();
  if (!id) return id.take_error();
  auto text = text_with_id(file.path, *id);
  if (!text) return text.take_error();
  if (const int err = step_fault(TemplateSettleStep::WriteNewId); err != 0) return paths::io_error(err);
  if (auto st = paths::write_file_atomic(file.path, *text, file.st.st_mode & 0777); !st) return st.take_error();
  return id;
}

// A file a user copied by hand, or both files of an older version's rename cut short, hold one id:
// the file written first keeps it, each other one gets its own.
void give_copies_their_own_ids() {
  std::map<std::string, std::vector<HeldFile>> by_id;
  for (auto& held : regular_template_files()) by_id[held.t.id].push_back(std::move(held));
  for (auto& [id, held] : by_id) {
    if (held.size() < 2) continue;
    // In file-name order already: the stable sort keeps it for equal times.
    std::stable_sort(held.begin(), held.end(),
                     [](const HeldFile& a, const HeldFile& b) { return written_before(a.st, b.st); });
    const HeldFile& kept = held.front();
    for (size_t i = 1; i < held.size(); ++i) {
      const HeldFile& copy = held[i];
      if (auto new_id = give_new_id(copy))
        logf(LogLevel::Warn, kTarget, "Template file {} held the id {} of {}; it now has the new id {}",
             paths::log_path(copy.path), id, paths::log_path(kept.path), *new_id);
      else
        logf(LogLevel::Warn, kTarget,
             "Template file {} holds the id {} of {} and could not be given a new id: {}; both are listed, and a "
             "delete removes both",
             paths::log_path(copy.path), id, paths::log_path(kept.path), new_id.error().message);
    }
  }
}

// A rename of this program rewrites the template's file in place and then moves it to the new
// name's file; a crash between the two leaves the new name in the old name's file. The move is
// made now, never over anything.
void move_files_to_their_names() {
  bool moved = false;
  for (const auto& held : regular_template_files()) {
    const fs::path target = paths::template_file_path(held.t.name);
    if (target == held.path) continue;
    std::error_code ec;
    if (paths::exists_no_follow(target) && fs::equivalent(held.path, target, ec)) continue;  // one file, two paths
    int err = step_fault(TemplateSettleStep::Move);
    if (err == 0) err = paths::rename_no_replace(held.path, target);
    if (err != 0) {
      logf(LogLevel::Warn, kTarget, "Could not move template file {} to {}, the file of its name: {}",
           paths::log_path(held.path), paths::log_path(target), paths::io_error(err).message);
      continue;
    }
    moved = true;
    logf(LogLevel::Info, kTarget, "Moved template file {} to {}, the file of its name", paths::log_path(held.path),
         paths::log_path(target));
  }
  if (moved) paths::sync_folder(paths::templates_dir());
}

}  // namespace

void settle_template_files() {
  give_copies_their_own_ids();
  move_files_to_their_names();
}

}  // namespace nusk_core::templates
