// The template routes over the real router with a temporary HOME: list order and the built-in
// rules, creation from the running mix and settings, renaming, deleting, and 409 for a name whose
// file belongs to another template.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/http_support.hpp"
#include "core/json/json.hpp"
#include "core/templates.hpp"
#include "support/temp_home.hpp"
#include "show/state_test_support.hpp"
#include "server/api/template_routes.hpp"
#include "server/http/router.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = nusk_ws_server::http;
namespace templates = nusk_core::templates;
using nusk_test_http::make_request;
using nusk_test_http::run_sync;

// Requests go through a router bound to a state with a known mix and settings, and the tests
// compare the JSON replies with the template files under the temporary HOME. call() sends a
// request, parse() turns a successful reply into a template, and listed_names() flattens the list
// into comparable strings. Some tests also write files into the folder by hand, to see how the
// routes treat templates they did not store themselves.
class UploadTemplates : public nusk_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto cfg = nusk_test::test_config();
    cfg.channel_names = {"Vox", "Keys"};
    cfg.bus_names = {"FOH"};
    cfg.channel_colors = {std::string("#ff0000"), std::nullopt};
    cfg.bus_colors = {std::nullopt};
    cfg.click_enabled = true;
    nusk_core::audio_types::MixerState mix;
    nusk_core::audio_types::ChannelState ch;
    ch.id = 0;
    ch.name = "Vox";
    ch.volume = 0.5f;
    // The peak levels are set to something other than zero so that the creation test can tell that
    // they are reset in a template.
    ch.peak_l = 0.9f;
    ch.peak_r = 0.7f;
    mix.channels.push_back(ch);
    rig_ = nusk_test::make_state(cfg, mix);
    nusk_ws_server::api::bind_template_routes(router_, rig_.state);
  }

  // Without a JSON argument neither a body nor a content type is set.
  http::Response call(std::string method, std::string target, std::optional<std::string> json = std::nullopt) {
    auto req = make_request(std::move(method), std::move(target));
    if (json) {
      req.headers = {{"content-type", "application/json"}};
      req.body = *json;
    }
    return run_sync(router_.handle(req));
  }

  templates::SessionTemplate parse(const http::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto t = nusk_core::json::parse<templates::SessionTemplate>(r.body);
    EXPECT_TRUE(t.ok()) << r.body;
    // A failed parse is recorded and an empty template returned, so the caller's own checks go on
    // without reading an invalid result.
    return t.ok() ? *t : templates::SessionTemplate{};
  }

  std::vector<std::string> listed_names() {
    auto r = call("GET", "/api/templates");
    EXPECT_EQ(r.status, 200);
    auto metas = nusk_core::json::parse<std::vector<templates::TemplateMeta>>(r.body);
    EXPECT_TRUE(metas.ok());
    std::vector<std::string> names;
    // Marking the built-ins in the string lets one comparison cover both the order and the flag.
    for (const auto& m : *metas) names.push_back(m.name + (m.built_in ? " (built-in)" : ""));
    return names;
  }

  fs::path dir() const { return nusk() / "templates"; }

  nusk_test::StateRig rig_;
  http::Router router_;
};

// Kept in the order the route lists them, so it can be compared directly. The digit sorts before
// the letters.
const std::vector<std::string> kBuiltIns = {"5-Piece Band (built-in)", "Blank (built-in)", "Duo (built-in)",
                                            "Solo Artist (built-in)", "Worship Band (built-in)"};

TEST_F(UploadTemplates, ListOrderAndBuiltInRules) {
  EXPECT_EQ(listed_names(), kBuiltIns);  // no folder: ordered by name, not as made
  fs::create_directories(dir());
  EXPECT_EQ(listed_names(), kBuiltIns);

  // A stored file that calls itself built-in sorts among the built-ins; files whose extension is
  // not exactly "json" and broken files are left out.
  templates::SessionTemplate fake;
  // The id does not begin with "builtin-". Only the flag in the file makes this one a built-in,
  // which matters for the different PUT and DELETE answers below.
  fake.id = "user-made";
  fake.name = "Acoustic";
  fake.built_in = true;
  write(dir() / "Acoustic.json", *templates::template_to_json_pretty(fake));
  write(dir() / "Upper.JSON", *templates::template_to_json_pretty(fake));
  write(dir() / "x.json.bak", *templates::template_to_json_pretty(fake));
  write(dir() / "broken.json", "{");
  // Created in reverse order, so the list has to sort them itself. Both come after the built-ins,
  // although "Alpha" would precede most of them by name.
  ASSERT_EQ(call("POST", "/api/templates", R"({"name":"zeta"})").status, 200);
  ASSERT_EQ(call("POST", "/api/templates", R"({"name":"Alpha"})").status, 200);
  std::vector<std::string> want = {"5-Piece Band (built-in)", "Acoustic (built-in)", "Blank (built-in)", "Duo (built-in)",
                                   "Solo Artist (built-in)", "Worship Band (built-in)", "Alpha", "zeta"};
  EXPECT_EQ(listed_names(), want);

  EXPECT_EQ(parse(call("GET", "/api/templates/user-made")).name, "Acoustic");
  auto r = call("PUT", "/api/templates/user-made", R"({"name":"Other"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Cannot modify built-in templates");
  EXPECT_EQ(call("PUT", "/api/templates/builtin-duo", "{}").body, "Cannot modify built-in templates");
  // Deleting works where modifying was refused: PUT goes by the flag stored in the template, while
  // the flag does not stop DELETE.
  EXPECT_EQ(call("DELETE", "/api/templates/user-made").status, 200);
  EXPECT_FALSE(fs::exists(dir() / "Acoustic.json"));

  // No such template exists, yet the answer is the built-in refusal and not "not found", so DELETE
  // decides by the id before looking anything up.
  r = call("DELETE", "/api/templates/builtin-nothing-at-all");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Cannot delete built-in templates");
  r = call("GET", "/api/templates/missing-id");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Template not found: missing-id");
  // An unknown id is a 400 here, whereas GET and PUT answer 404 with the same text.
  r = call("DELETE", "/api/templates/missing-id");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Template not found: missing-id");
}

TEST_F(UploadTemplates, CreateFromTheRunningMixAndSettings) {
  // The name is trimmed before use, for the template as well as for its file, while spaces inside
  // it stay.
  auto r = call("POST", "/api/templates", R"({"name":"  Friday Gig  "})");
  auto t = parse(r);
  EXPECT_EQ(t.name, "Friday Gig");
  EXPECT_EQ(t.description, "");
  EXPECT_FALSE(t.built_in);
  EXPECT_EQ(t.id.size(), 36u);
  EXPECT_EQ(t.channel_names, (std::vector<std::string>{"Vox", "Keys"}));
  EXPECT_EQ(t.bus_names, (std::vector<std::string>{"FOH"}));
  EXPECT_TRUE(t.click_enabled);
  ASSERT_EQ(t.mixer_state.channels.size(), 1u);
  EXPECT_EQ(t.mixer_state.channels[0].volume, 0.5f);
  // The running mix had peaks of 0.9 and 0.7. Meter readings are not part of a template, but the
  // volume of 0.5 is carried over.
  EXPECT_EQ(t.mixer_state.channels[0].peak_l, 0.0f);
  EXPECT_EQ(t.mixer_state.channels[0].peak_r, 0.0f);
  // The file of the trimmed name holds what the reply says.
  auto stored = templates::template_from_json(read(dir() / "Friday Gig.json"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->id, t.id);
  EXPECT_EQ(stored->mixer_state.channels[0].peak_l, 0.0f);

  // Only white space is left after trimming to nothing, so this counts as an empty name.
  r = call("POST", "/api/templates", R"({"name":" \t ","description":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Template name cannot be empty");
  // A null description fails while the body is read, hence 422 and not 400. Leaving the field out
  // is fine, and PUT accepts null.
  r = call("POST", "/api/templates", R"({"name":"X","description":null})");
  EXPECT_EQ(r.status, 422);
}

TEST_F(UploadTemplates, ClashingNamesAnswer409) {
  // The slash cannot stand in a file name and becomes an underscore, while the template itself
  // keeps the name as typed.
  auto first = parse(call("POST", "/api/templates", R"({"name":"Band/Live"})"));
  EXPECT_TRUE(fs::exists(dir() / "Band_Live.json"));
  // Another template whose name gives the same file name is refused, the first one kept.
  auto r = call("POST", "/api/templates", R"({"name":"Band_Live"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(parse(call("GET", "/api/templates/" + first.id)).name, "Band/Live");

  auto second = parse(call("POST", "/api/templates", R"({"name":"Other"})"));
  // "?" is replaced too, so "Band?Live" also leads to Band_Live.json. The refused rename has to
  // leave Other.json where it was.
  r = call("PUT", "/api/templates/" + second.id, R"({"name":"Band?Live"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_TRUE(fs::exists(dir() / "Other.json"));
  EXPECT_EQ(parse(call("GET", "/api/templates/" + first.id)).name, "Band/Live");

  // A template listed from a file not its name's (a rename cut before its move, which could not
  // be finished): its name is taken, and so is the file it sits in, which the refusal names.
  templates::SessionTemplate live;
  live.id = "live";
  live.name = "Stage Live";
  write(dir() / "Stage Default.json", *templates::template_to_json_pretty(live));
  // There is no file "Stage Live.json", so the clash can only be found by comparing the names
  // inside the stored templates.
  r = call("POST", "/api/templates", R"({"name":"Stage Live"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "Template name 'Stage Live' is already used by the template 'Stage Live'");
  // The opposite case: no template is called "Stage Default", but its file name is occupied, and
  // moving onto it would destroy the other template.
  r = call("PUT", "/api/templates/" + second.id, R"({"name":"Stage Default"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            "Template name 'Stage Default' is already used by ~/NUSK/templates/Stage Default.json, which holds the "
            "template 'Stage Live'");
  // The three are "Band/Live", "Other" and "Stage Live". No refused request added or removed one.
  EXPECT_EQ(listed_names().size(), kBuiltIns.size() + 3);
}

TEST_F(UploadTemplates, RenameKeepsOneFile) {
  auto t = parse(call("POST", "/api/templates", R"({"name":"Set/A","description":"old"})"));
  // Nothing to change: written again as it was.
  auto same = parse(call("PUT", "/api/templates/" + t.id, "{}"));
  EXPECT_EQ(same.name, "Set/A");
  EXPECT_EQ(same.id, t.id);
  // On an update a blank name and a null description both mean "keep what is there", unlike on
  // creation.
  same = parse(call("PUT", "/api/templates/" + t.id, R"({"name":"   ","description":null})"));
  EXPECT_EQ(same.name, "Set/A");
  EXPECT_EQ(same.description, "old");

  // A name with the same file name: one file, holding the new name.
  auto r = parse(call("PUT", "/api/templates/" + t.id, R"({"name":"Set?A","description":""})"));
  EXPECT_EQ(r.name, "Set?A");
  EXPECT_EQ(r.description, "");
  EXPECT_EQ(templates::template_from_json(read(dir() / "Set_A.json"))->name, "Set?A");

  r = parse(call("PUT", "/api/templates/" + t.id, R"({"name":" Set B "})"));
  EXPECT_EQ(r.name, "Set B");
  EXPECT_EQ(r.id, t.id);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir())) files.push_back(e.path().filename().string());
  // The listing shows that the rename moved the template: Set_A.json is gone, and the id has
  // stayed the same.
  EXPECT_EQ(files, (std::vector<std::string>{"Set B.json"}));
  auto missing = call("PUT", "/api/templates/nope", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Template not found: nope");
}

}  // namespace
