// kill -9 in the middle of renames: a template and the setlist in use are renamed back and forth,
// each by a request after another, when the program is killed; after the restart (invariant 5) the
// template is listed once, under one of its two names, and held by one file, and the program opens
// the setlist in use, under one of its two names, with every song it had. The setlist then gets
// its own name back (a copy under the other name, which a crash may leave, is deleted), since the
// devices load it by that name.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "core/json/json.hpp"
#include "core/setlists.hpp"
#include "core/templates.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

using nusk_core::songs::Setlist;
using nusk_core::templates::SessionTemplate;
using nusk_core::templates::TemplateMeta;

constexpr const char* kTemplateNames[2] = {"Soak Template", "Soak Template Renamed"};
constexpr const char* kRenamedSuffix = "-renamed";

template <class T>
std::optional<T> parse(const HttpResult& r) {
  if (r.status != 200) return std::nullopt;
  auto v = nusk_core::json::parse<T>(r.body);
  if (!v.ok()) return std::nullopt;
  return std::move(*v);
}

// A JSON body of one text field.
std::string body(const char* key, const std::string& value) {
  return fmt::format(R"({{"{}":{}}})", key, nusk_core::json::to_string(value));
}

}  // namespace

void Run::kill_during_renames() {
  std::unique_lock q(quiesce, std::defer_lock);
  if (!q.try_lock_for(std::chrono::seconds(40))) {
    log("FAULT kill9 skipped: the devices did not pause");
    return;
  }
  // The soak's template (made at the first of these faults, found by its names afterwards).
  auto templates = parse<std::vector<TemplateMeta>>(rest("soak", request("GET", "/api/templates"), 10));
  if (!templates) return;
  std::optional<TemplateMeta> tmpl;
  for (const auto& m : *templates)
    if (m.name == kTemplateNames[0] || m.name == kTemplateNames[1]) tmpl = m;
  if (!tmpl) {
    auto made = parse<SessionTemplate>(
        rest("soak", request("POST", "/api/templates", body("name", kTemplateNames[0])), 10));
    if (!made) return;
    tmpl = made->meta();
  }
  auto before = parse<Setlist>(rest("soak", request("GET", "/api/setlists/current"), 5));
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

  restart_killed(span, [&] {
    ++checks_[5];
    // The template: once in the list, under one of its names, in one file.
    auto listed = parse<std::vector<TemplateMeta>>(rest("check", request("GET", "/api/templates"), 10));
    std::vector<std::string> names;
    if (listed)
      for (const auto& m : *listed)
        if (m.id == tmpl->id) names.push_back(m.name);
    size_t files = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "NUSK" / "templates", ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      auto t = nusk_core::templates::template_from_json(std::string(std::istreambuf_iterator<char>(in), {}));
      files += t.ok() && t->id == tmpl->id;
    }
    const bool one_of_its_names = names.size() == 1 && (names[0] == kTemplateNames[0] || names[0] == kTemplateNames[1]);
    if (!one_of_its_names || files != 1)
      add_break(5, Symptom::TemplateNotOnce,
                fmt::format("after a kill during its renames the template {} is listed {} time(s){} and held by {} "
                            "file(s)",
                            tmpl->id, names.size(), names.empty() ? "" : " first as '" + names[0] + "'", files));

    // The setlist in use: opened again, under one of its names, with every song. (A setlist without
    // an active song gets a new "My Song" at the start, at its end.)
    auto opened = parse<Setlist>(rest("check", request("GET", "/api/setlists/current"), 5));
    const bool whole = opened && opened->song_ids.size() >= before->song_ids.size() &&
                       std::equal(before->song_ids.begin(), before->song_ids.end(), opened->song_ids.begin()) &&
                       (!before->active_song_id || opened->active_song_id == before->active_song_id);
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
                    names.empty() ? "?" : names[0], opened->name, own, removed, renamed));
  });
}

}  // namespace nusk_soak
