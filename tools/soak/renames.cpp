// kill -9 in the middle of renames: a template and the setlist in use are renamed back and forth,
// each by a request after another, when the program is killed; now and then, while the program is
// down, the template's file is copied by hand as a user would (a new file name, the name inside
// changed, its id kept now and then, its time kept as `cp -p` does or not). After the restart
// (invariant 5) the template is listed once, under one of its two names, and held by one file, its
// name's (a rename cut before its move is finished at start-up), no template file the soak made or
// copied is gone and no two template files hold one id; and the program opens the setlist in use,
// under one of its two names, with every song it had. The setlist then gets its own name back (a
// copy under the other name, which a crash may leave, is deleted), since the devices load it by
// that name.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "core/ids.hpp"
#include "core/json/json.hpp"
#include "core/setlists.hpp"
#include "core/templates.hpp"
#include "core/text.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

using nusk_core::songs::Setlist;
using nusk_core::templates::SessionTemplate;
using nusk_core::templates::TemplateMeta;

constexpr const char* kTemplateNames[2] = {"Soak Template", "Soak Template Renamed"};
constexpr const char* kRenamedSuffix = "-renamed";


// A JSON body of one text field.
std::string body(const char* key, const std::string& value) {
  return fmt::format(R"({{"{}":{}}})", key, nusk_core::json::to_string(value));
}

bool is_soak_template(const std::string& name) { return name == kTemplateNames[0] || name == kTemplateNames[1]; }

// The name and file name of the soak's `n`th copy of its template made by hand.
std::string copy_name(int n) { return fmt::format("Soak Copy {}", n); }

// The regular files of the templates folder that read as templates, with what they hold.
std::vector<std::pair<fs::path, SessionTemplate>> template_files(const fs::path& home) {
  std::vector<std::pair<fs::path, SessionTemplate>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / "NUSK" / "templates", ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".json") continue;
    auto t = nusk_core::templates::template_from_json(file_bytes(e.path()));
    if (t.ok()) out.emplace_back(e.path(), std::move(*t));
  }
  return out;
}

}  // namespace

void Run::copy_template_by_hand() {
  if (rng_() % 2 != 0) return;
  for (const auto& [file, t] : template_files(home)) {
    if (!is_soak_template(t.name)) continue;
    SessionTemplate copy = t;
    copy.name = copy_name(template_copies_ + 1);
    const bool same_id = rng_() % 2 == 0;
    if (!same_id) {
      auto id = nusk_core::ids::new_uuid_v4();
      if (!id.ok()) return;
      copy.id = *id;
    }
    auto text = nusk_core::templates::template_to_json_pretty(copy);
    if (!text.ok()) return;
    const fs::path to = file.parent_path() / (copy.name + ".json");
    std::ofstream(to, std::ios::binary) << *text;
    // As `cp -p` keeps it, or written later, or earlier than the file copied.
    const int when = static_cast<int>(rng_() % 3);
    std::error_code ec;
    fs::last_write_time(to, fs::last_write_time(file, ec) + std::chrono::seconds(when == 0 ? 0 : when == 1 ? 5 : -5), ec);
    ++template_copies_;
    log(fmt::format("FAULT a copy by hand of {} as {} ({}, {})", file.filename().string(), to.filename().string(),
                    same_id ? "its id kept" : "a new id", when == 0 ? "its time kept" : when == 1 ? "newer" : "older"));
    return;
  }
}

void Run::check_template_files() {
  std::set<std::string> copies;
  std::map<std::string, std::vector<std::string>> by_id;
  for (const auto& [file, t] : template_files(home)) {
    copies.insert(t.name);
    if (!t.id.starts_with("builtin-")) by_id[t.id].push_back(file.filename().string());
  }
  for (int n = 1; n <= template_copies_; ++n)
    if (!copies.count(copy_name(n)) && inv5_seen_.insert("template copy:" + copy_name(n)).second)
      add_break(5, Symptom::TemplateFileLost,
                fmt::format("after a restart no template file holds '{}', a copy the soak made by hand", copy_name(n)));
  for (const auto& [id, files] : by_id)
    if (files.size() > 1 && inv5_seen_.insert("template id:" + id).second)
      add_break(5, Symptom::TemplateIdShared,
                fmt::format("after a restart the template files {} and {} hold one id {}", files[0], files[1], id));
}

void Run::kill_during_renames() {
  std::unique_lock q(quiesce, std::defer_lock);
  if (!q.try_lock_for(std::chrono::seconds(40))) {
    log("FAULT kill9 skipped: the devices did not pause");
    return;
  }
  // The soak's template (made at the first of these faults, found by its names afterwards).
  auto templates = answer_as<std::vector<TemplateMeta>>(rest("soak", request("GET", "/api/templates"), 10));
  if (!templates) return;
  std::optional<TemplateMeta> tmpl;
  for (const auto& m : *templates)
    if (is_soak_template(m.name)) tmpl = m;
  if (!tmpl) {
    auto made = answer_as<SessionTemplate>(
        rest("soak", request("POST", "/api/templates", body("name", kTemplateNames[0])), 10));
    if (!made) return;
    tmpl = made->meta();
  }
  auto before = answer_as<Setlist>(rest("soak", request("GET", "/api/setlists/current"), 5));
  if (!before) return;
  const std::string own = before->name;
  const std::string other = own + kRenamedSuffix;

  if (capture) capture->program_killed();
  const size_t span = begin_span("down");
  std::atomic<bool> killed{false};
  std::atomic<int> template_renames{0}, setlist_renames{0};
  std::thread renaming_template([&] {
    for (int i = tmpl->name == kTemplateNames[0] ? 1 : 0; !killed.load(); i ^= 1) {
      auto r = rest("soak", request("PUT", "/api/templates/" + tmpl->id, body("name", kTemplateNames[i])), 10);
      if (r.status != 200) break;
      ++template_renames;
    }
  });
  std::thread renaming_setlist([&] {
    std::string name = own;
    while (!killed.load()) {
      const std::string next = name == own ? other : own;
      auto r = rest("soak", request("PUT", "/api/setlists/" + name + "/rename", body("new_name", next)), 10);
      if (r.status != 200) break;
      name = next;
      ++setlist_renames;
    }
  });
  const uint64_t delay_ms = 30 + rng_() % 400;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  kill_program(true);
  killed.store(true);
  renaming_template.join();
  renaming_setlist.join();
  log(fmt::format("FAULT the kill came {} ms into renames of the template '{}' ({} answered) and the setlist '{}' ({} "
                  "answered)",
                  delay_ms, tmpl->name, template_renames.load(), own, setlist_renames.load()));

  copy_template_by_hand();
  restart_killed(span, [&] {
    ++checks_[5];
    // The template: once in the list, under one of its names, in one file, its name's. It is
    // found by its names: a copy by hand that kept its id may keep it, the template getting a new one.
    auto listed = answer_as<std::vector<TemplateMeta>>(rest("check", request("GET", "/api/templates"), 10));
    std::vector<TemplateMeta> mine;
    if (listed)
      for (const auto& m : *listed)
        if (is_soak_template(m.name)) mine.push_back(m);
    std::vector<std::string> files;
    for (const auto& [file, t] : template_files(home))
      if (is_soak_template(t.name)) files.push_back(file.filename().string());
    const bool once = mine.size() == 1 && files.size() == 1 &&
                      files[0] == nusk_core::paths::sanitize_name(mine[0].name) + ".json";
    if (!once)
      add_break(5, Symptom::TemplateNotOnce,
                fmt::format("after a kill during its renames the template is listed {} time(s){} and held by {} "
                            "file(s){}",
                            mine.size(), mine.empty() ? "" : " first as '" + mine[0].name + "'", files.size(),
                            files.empty() ? "" : ", first " + files[0]));

    // The setlist in use: opened again, under one of its names, with every song. (A setlist without
    // an active song that reads gets a new "My Song" at the start, at its end; one whose active
    // song the soak cut short before the start has another song active.)
    auto opened = answer_as<Setlist>(rest("check", request("GET", "/api/setlists/current"), 5));
    const bool active_kept = opened && (!before->active_song_id || opened->active_song_id == before->active_song_id ||
                                        is_broken(*before->active_song_id));
    const bool whole = opened && opened->song_ids.size() >= before->song_ids.size() &&
                       std::equal(before->song_ids.begin(), before->song_ids.end(), opened->song_ids.begin()) &&
                       active_kept;
    if (!whole || (opened->name != own && opened->name != other)) {
      add_break(5, Symptom::OpenedSetlistLost,
                fmt::format("after a kill during renames of the setlist '{}' ({} songs) the program opens {}", own,
                            before->song_ids.size(),
                            opened ? fmt::format("'{}' ({} songs)", opened->name, opened->song_ids.size())
                                   : std::string("no setlist")));
      return;
    }
    // Its own name back for the devices: the copy a crash may leave under the other name goes
    // first (never the one in use), then the one in use is renamed.
    const std::string stale = opened->name == own ? other : own;
    const int removed = rest("soak", request("DELETE", "/api/setlists/" + stale), 10).status;
    int renamed = 200;
    if (opened->name != own)
      renamed = rest("soak", request("PUT", "/api/setlists/" + other + "/rename", body("new_name", own)), 10).status;
    log(fmt::format("after the kill the template is '{}' and the setlist in use '{}' (put back as '{}': {} {})",
                    mine.empty() ? "?" : mine[0].name, opened->name, own, removed, renamed));
  });
}

}  // namespace nusk_soak
