#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <cerrno>
#include <regex>
#include <set>

#include "core/log.hpp"
#include "core/files.hpp"
#include "core/data_folder.hpp"
#include "core/step_hooks.hpp"
#include "core/templates.hpp"
#include "core/text.hpp"
#include "support/temp_home.hpp"

namespace paths = nusk_core::paths;
namespace tpl = nusk_core::templates;
using nusk_core::LogCapture;
using nusk_test::TempHome;
namespace fs = std::filesystem;

namespace {

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

const tpl::SessionTemplate& by_name(const std::vector<tpl::SessionTemplate>& all, const std::string& name) {
  for (const auto& t : all)
    if (t.name == name) return t;
  throw std::runtime_error("no template " + name);
}

// The volume of channel `ch`'s send to the bus named `bus`.
float send(const tpl::SessionTemplate& t, const std::string& ch, const std::string& bus) {
  for (const auto& c : t.mixer_state.channels) {
    if (c.name != ch) continue;
    for (const auto& s : c.sends)
      if (t.bus_names.at(s.bus_id) == bus) return s.volume;
  }
  throw std::runtime_error("no send " + ch + " -> " + bus);
}

tpl::SessionTemplate user_template(std::string name) {
  tpl::SessionTemplate t;
  t.name = std::move(name);
  t.description = "mine";
  t.channel_names = {"Vox"};
  t.bus_names = {"FOH"};
  return t;
}

}  // namespace

TEST(BuiltinTemplates, TheFiveInOrderWithExactValues) {
  const auto all = tpl::builtin_templates();
  ASSERT_EQ(all.size(), 5u);
  const char* ids[] = {"builtin-blank", "builtin-solo-artist", "builtin-duo", "builtin-5-piece-band",
                       "builtin-worship-band"};
  const size_t channels[] = {0, 2, 4, 8, 10};
  const size_t buses[] = {1, 2, 3, 6, 7};
  for (size_t i = 0; i < 5; ++i) {
    const auto& t = all[i];
    EXPECT_EQ(t.id, ids[i]);
    EXPECT_TRUE(t.built_in);
    EXPECT_EQ(t.channel_names.size(), channels[i]);
    EXPECT_EQ(t.channel_colors.size(), channels[i]);
    EXPECT_EQ(t.mixer_state.channels.size(), channels[i]);
    EXPECT_EQ(t.bus_names.size(), buses[i]);
    EXPECT_EQ(t.bus_colors.size(), buses[i]);
    EXPECT_EQ(t.bus_names[0], "FOH");
    EXPECT_EQ(t.bus_colors[0], std::nullopt);
    EXPECT_EQ(t.click_enabled, i >= 3);
    EXPECT_EQ(t.click_sound, nusk_core::types::ClickSound::Digital);
    EXPECT_EQ(t.recording_format, "wav");
    EXPECT_FALSE(t.multitrack_recording);
    for (size_t b = 0; b < t.mixer_state.buses.size(); ++b) {
      EXPECT_EQ(t.mixer_state.buses[b].id, b);
      EXPECT_EQ(t.mixer_state.buses[b].name, t.bus_names[b]);
      EXPECT_EQ(bits(t.mixer_state.buses[b].volume), bits(1.0f));
    }
    for (size_t c = 0; c < t.mixer_state.channels.size(); ++c) {
      const auto& ch = t.mixer_state.channels[c];
      EXPECT_EQ(ch.id, c);
      EXPECT_EQ(ch.name, t.channel_names[c]);
      EXPECT_FALSE(ch.effects.eq || ch.effects.compressor || ch.effects.reverb);
      ASSERT_EQ(ch.sends.size(), buses[i]);
      size_t unity = 0;
      for (size_t s = 0; s < ch.sends.size(); ++s) {
        EXPECT_EQ(ch.sends[s].bus_id, s);
        EXPECT_EQ(bits(ch.sends[s].gain_l), 0x3F3504F3u);
        EXPECT_EQ(bits(ch.sends[s].gain_r), 0x3F3504F3u);
        const uint32_t v = bits(ch.sends[s].volume);
        EXPECT_TRUE(v == 0x3F800000u || v == 0x3F004DCBu) << std::hex << v;
        unity += v == 0x3F800000u;
      }
      EXPECT_EQ(unity, 1u) << t.name << " " << ch.name;
    }
  }
  EXPECT_EQ(all[1].description, "2 channels, 2 buses \u2014 vocalist/instrumentalist");
  EXPECT_EQ(all[4].description, "10 channels, 7 buses \u2014 worship team with drums");

  const auto& band = by_name(all, "5-Piece Band");
  EXPECT_EQ(bits(send(band, "Guitar", "FOH")), 0x3F004DCBu);
  EXPECT_EQ(bits(send(band, "Guitar", "Guitarist IEM")), 0x3F800000u);
  for (const char* bus : {"Singer IEM", "Bassist IEM", "Keys IEM", "Drummer IEM"})
    EXPECT_EQ(bits(send(band, "Guitar", bus)), 0x3F004DCBu) << bus;
  const uint32_t volumes[] = {0x3F4CCCCD, 0x3F333333, 0x3F333333, 0x3F333333,
                              0x3F333333, 0x3F400000, 0x3F333333, 0x3F266666};
  for (size_t c = 0; c < 8; ++c) EXPECT_EQ(bits(band.mixer_state.channels[c].volume), volumes[c]) << c;
  EXPECT_EQ(band.bus_colors[5], "#ec4899");

  const auto& worship = by_name(all, "Worship Band");
  EXPECT_EQ(bits(send(worship, "Acoustic", "Leader IEM")), 0x3F800000u);
  EXPECT_EQ(bits(send(worship, "Acoustic", "FOH")), 0x3F004DCBu);
  EXPECT_EQ(bits(send(worship, "Bass", "FOH")), 0x3F800000u);

  EXPECT_EQ(*tpl::template_meta_to_json(band.meta()),
            "{\"id\":\"builtin-5-piece-band\",\"name\":\"5-Piece Band\",\"description\":\"8 channels, 6 buses "
            "\u2014 vocals, guitar, bass, keys, drums\",\"built_in\":true,\"channel_count\":8,\"bus_count\":6}");
  // Written, the volumes read 0.8, 0.7 and 0.501187; Blank's bus colours hold one null.
  const std::string solo = *tpl::template_to_json(all[1]);
  EXPECT_NE(solo.find(R"("volume":0.8,)"), std::string::npos);
  EXPECT_NE(solo.find(R"("volume":0.501187,)"), std::string::npos);
  EXPECT_NE(tpl::template_to_json(all[0])->find(R"("channel_names":[],"channel_colors":[],"bus_names":["FOH"],"bus_colors":[null])"),
            std::string::npos);

  // Every call builds new records.
  auto again = tpl::builtin_templates();
  again[0].name = "changed";
  EXPECT_EQ(tpl::builtin_templates()[0].name, "Blank");
}

TEST(TemplateJson, RequiredKeysDefaultsAndNulls) {
  const std::string base =
      R"("id":"u","name":"A","description":"","built_in":false,"channel_names":[],"bus_names":[])";
  auto t = tpl::template_from_json("{" + base + R"(,"mixer_state":{"channels":[],"buses":[]}})");
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_EQ(t->click_sound, nusk_core::types::ClickSound::Digital);
  EXPECT_EQ(t->recording_format, "wav");
  EXPECT_TRUE(t->channel_colors.empty() && t->bus_colors.empty());

  struct Case {
    std::string text;
    const char* start;
  } cases[] = {
      {"{" + base + "}", "missing field `mixer_state`"},
      {R"({"id":"u"})", "missing field `name`"},
      {"{" + base + R"(,"mixer_state":{"channels":[],"buses":[]},"click_enabled":null})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"u","id":"v"})", "duplicate field `id`"},
      {R"(["u","A","",false,[]])", "invalid length 6, expected struct SessionTemplate with 13 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct SessionTemplate"},
  };
  for (const auto& c : cases) {
    auto r = tpl::template_from_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message.rfind(c.start, 0), 0u) << r.error().message;
  }
}

using Templates = TempHome;

TEST_F(Templates, WithoutFolderOnlyTheBuiltinsInNameOrder) {
  auto list = tpl::list_templates();
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"5-Piece Band", "Blank", "Duo", "Solo Artist", "Worship Band"}));
  EXPECT_EQ(tpl::load_template("builtin-duo")->name, "Duo");
  EXPECT_EQ(tpl::load_template("other").error().message, "Template not found: other");
  EXPECT_EQ(tpl::delete_template("other").error().message, "Template not found: other");
  EXPECT_EQ(tpl::delete_template("builtin-blank").error().message, "Cannot delete built-in templates");
}

TEST_F(Templates, SaveListLoadDelete) {
  auto t = user_template("Acoustic");
  LogCapture cap;
  ASSERT_TRUE(tpl::save_template(t).ok());
  EXPECT_TRUE(std::regex_match(t.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(cap.entries(), std::vector<std::string>{
                               " INFO nusk_core::templates: Saved template 'Acoustic' to ~/NUSK/templates/Acoustic.json"});
  const std::string id = t.id;
  t.description = "changed";
  ASSERT_TRUE(tpl::save_template(t).ok());
  EXPECT_EQ(t.id, id);
  EXPECT_EQ(tpl::load_template(id)->description, "changed");

  // A user file claiming to be built in lists among the built-ins by its name; one that fails to
  // parse is logged and left out; one carrying a built-in's id never shadows the built-in.
  write(nusk() / "templates" / "claim.json",
        R"({"id":"builtin-custom","name":"Custom","description":"","built_in":true,"channel_names":[],"bus_names":[],"mixer_state":{"channels":[],"buses":[]}})");
  write(nusk() / "templates" / "shadow.json",
        R"({"id":"builtin-duo","name":"Fake Duo","description":"","built_in":false,"channel_names":[],"bus_names":[],"mixer_state":{"channels":[],"buses":[]}})");
  write(nusk() / "templates" / "broken.json",
        R"({"id":"x","name":"B","description":"","built_in":false,"channel_names":[],"bus_names":[]})");
  cap.clear();
  auto list = tpl::list_templates();
  ASSERT_TRUE(list.ok());
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"5-Piece Band", "Blank", "Custom", "Duo", "Solo Artist",
                                             "Worship Band", "Acoustic", "Fake Duo"}));
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_EQ(cap.entries()[0].rfind(" WARN nusk_core::templates: Failed to parse template "
                                   "~/NUSK/templates/broken.json: missing field `mixer_state`",
                                   0),
            0u);
  EXPECT_EQ(tpl::load_template("builtin-duo")->name, "Duo");
  EXPECT_EQ(tpl::delete_template("builtin-custom").error().message, "Cannot delete built-in templates");

  cap.clear();
  ASSERT_TRUE(tpl::delete_template(id).ok());
  EXPECT_FALSE(fs::exists(nusk() / "templates" / "Acoustic.json"));
  EXPECT_EQ(cap.entries(), std::vector<std::string>{
                               " INFO nusk_core::templates: Deleted template 'Acoustic' (~/NUSK/templates/Acoustic.json)"});
}

TEST_F(Templates, BuiltinsAndClashingNamesAreNeverWritten) {
  auto blank = tpl::builtin_templates()[0];
  EXPECT_EQ(tpl::save_template(blank).error().message, "Cannot modify built-in templates");
  EXPECT_FALSE(fs::exists(nusk() / "templates"));

  auto first = user_template("Live?");
  ASSERT_TRUE(tpl::save_template(first).ok());
  auto second = user_template("Live!");
  auto st = tpl::save_template(second);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(paths::is_name_conflict(st.error()));
  EXPECT_EQ(st.error().message, "Template name 'Live!' is already used by the template 'Live?'");
  EXPECT_EQ(tpl::load_template(first.id)->name, "Live?");
}

namespace {

// A rename as the template route makes it: found by id, given the name, stored from its file.
nusk_core::Status rename_template(const std::string& id, const std::string& name) {
  auto found = tpl::find_template(id);
  if (!found) return found.take_error();
  found->t.name = name;
  return tpl::store_changed_template(found->t, found->file);
}

// The names under which the template list shows the id.
std::vector<std::string> listed_as(const std::string& id) {
  std::vector<std::string> out;
  const auto list = tpl::list_templates();
  for (const auto& m : *list)
    if (m.id == id) out.push_back(m.name);
  return out;
}

// The template files holding the id.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    auto t = tpl::template_from_json(std::string(std::istreambuf_iterator<char>(in), {}));
    if (t && t->id == id) out.push_back(e.path().filename().string());
  }
  return out;
}

}  // namespace

// A rename rewrites the template's one file and then renames it: a crash before any step leaves,
// after the start-up clean-up, the template in one file, its name's, listed once under its old name
// or its new one; the other template is untouched.
TEST_F(Templates, ACrashAtAnyStepOfARenameLeavesTheTemplateOnceUnderOneOfItsNames) {
  auto t = user_template("Acoustic");
  auto other = user_template("Electric");
  ASSERT_TRUE(tpl::save_template(t).ok());
  ASSERT_TRUE(tpl::save_template(other).ok());
  const std::string other_bytes = read(nusk() / "templates" / "Electric.json");
  auto crash = snapshots();
  nusk_core::set_step_hook_for_tests<tpl::TemplateRenameStep>([&](tpl::TemplateRenameStep s) {
    crash.take("before step " + std::to_string(static_cast<int>(s)));
    return 0;
  });
  ASSERT_TRUE(rename_template(t.id, "Unplugged").ok());
  crash.take("done");
  nusk_core::set_step_hook_for_tests<tpl::TemplateRenameStep>({});
  ASSERT_EQ(crash.moments().size(), 3u);

  std::set<std::string> names_seen;
  for (size_t i = 0; i < crash.moments().size(); ++i) {
    SCOPED_TRACE("crash " + crash.moments()[i]);
    crash.restore(i);
    nusk_core::paths::remove_crash_leftovers();
    const auto names = listed_as(t.id);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0] == "Acoustic" || names[0] == "Unplugged") << names[0];
    names_seen.insert(names[0]);
    // The one file is its name's file: a rename cut before its move is finished at start-up.
    EXPECT_EQ(files_holding(nusk() / "templates", t.id), std::vector<std::string>{names[0] + ".json"});
    EXPECT_EQ(read(nusk() / "templates" / "Electric.json"), other_bytes);
  }
  EXPECT_EQ(names_seen, (std::set<std::string>{"Acoustic", "Unplugged"}));
  EXPECT_EQ(files_holding(nusk() / "templates", t.id), std::vector<std::string>{"Unplugged.json"});
}

// A step that fails leaves the templates folder byte for byte as it was.
TEST_F(Templates, AFailedRenameStepChangesNothing) {
  auto t = user_template("Acoustic");
  ASSERT_TRUE(tpl::save_template(t).ok());
  const auto before = tree(nusk());
  for (auto step : {tpl::TemplateRenameStep::WriteInPlace, tpl::TemplateRenameStep::Move}) {
    SCOPED_TRACE(static_cast<int>(step));
    nusk_core::set_step_hook_for_tests<tpl::TemplateRenameStep>(
        [step](tpl::TemplateRenameStep s) { return s == step ? ENOSPC : 0; });
    auto st = rename_template(t.id, "Unplugged");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "No space left on device (os error 28)");
    EXPECT_EQ(tree(nusk()), before);
  }
  nusk_core::set_step_hook_for_tests<tpl::TemplateRenameStep>({});
  // A disk that takes no new file: the in-place write fails and leaves the old one.
  paths::set_atomic_rename_failure_for_tests(ENOSPC);
  EXPECT_FALSE(rename_template(t.id, "Unplugged").ok());
  paths::set_atomic_rename_failure_for_tests(0);
  EXPECT_EQ(tree(nusk()), before);
}

// A template held by two files (an older program's interrupted rename, or a copy by hand) is
// deleted from both; a template read from a file not named after it moves to its name's file when
// renamed, and a second file of it at the new name is replaced, so one file is left.
TEST_F(Templates, EveryFileOfATemplateGoesWithItsDeleteAndARenameLeavesOne) {
  const fs::path dir = nusk() / "templates";
  auto t = user_template("Acoustic");
  ASSERT_TRUE(tpl::save_template(t).ok());
  auto copy = t;
  copy.name = "Unplugged";
  write(dir / "Unplugged.json", *tpl::template_to_json_pretty(copy));
  LogCapture cap;
  ASSERT_TRUE(tpl::delete_template(t.id).ok());
  auto entries = cap.entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{
                         " INFO nusk_core::templates: Deleted template 'Acoustic' (~/NUSK/templates/Acoustic.json)",
                         " INFO nusk_core::templates: Deleted template 'Unplugged' (~/NUSK/templates/Unplugged.json)"}));
  EXPECT_EQ(listed_as(t.id), std::vector<std::string>{});
  EXPECT_EQ(tpl::delete_template(t.id).error().message, "Template not found: " + t.id);

  write(dir / "by hand.json", *tpl::template_to_json_pretty(t));
  ASSERT_TRUE(rename_template(t.id, "Unplugged").ok());
  EXPECT_EQ(files_holding(dir, t.id), std::vector<std::string>{"Unplugged.json"});
  write(dir / "Acoustic.json", *tpl::template_to_json_pretty(t));
  // Whichever file the look-up met first, the rename onto the other leaves one.
  auto found = tpl::find_template(t.id);
  ASSERT_TRUE(found.ok());
  const std::string other_name = found->t.name == "Acoustic" ? "Unplugged" : "Acoustic";
  ASSERT_TRUE(rename_template(t.id, other_name).ok());
  EXPECT_EQ(files_holding(dir, t.id), std::vector<std::string>{other_name + ".json"});
  EXPECT_EQ(listed_as(t.id), std::vector<std::string>{other_name});
}

// The name a template shows is the name it reserves, and a file is never overwritten: creating or
// renaming refuses a name another listed template shows (a built-in too), or whose file name it
// shares ("AC/DC" and "AC_DC"), as well as a name whose file holds another template (named when it
// shows another name: a rename cut before its move, whose file could not be moved) or does not
// read as one. The template's own name and file never count against it.
TEST_F(Templates, ANameIsJudgedByTheListedNamesAndByItsFile) {
  struct Case {
    const char* what;
    const char* renamed;  // the template renamed, by name; nullptr: a new template is created
    std::string name;
    std::string refusal;  // empty: the change is made
  };
  const std::string dir = "~/NUSK/templates/";
  const Case cases[] = {
      {"create: a listed name's file name", nullptr, "AC_DC",
       "Template name 'AC_DC' is already used by the template 'AC/DC'"},
      {"create: a listed name", nullptr, "AC/DC", "Template name 'AC/DC' is already used by the template 'AC/DC'"},
      {"create: a name listed from another file", nullptr, "Band Live",
       "Template name 'Band Live' is already used by the template 'Band Live'"},
      {"create: a file holding another name", nullptr, "Band Default",
       "Template name 'Band Default' is already used by " + dir + "Band Default.json, which holds the template 'Band Live'"},
      {"create: a file that does not read", nullptr, "Broken",
       "Template name 'Broken' is already used by " + dir + "Broken.json, which cannot be read"},
      {"create: a built-in's name", nullptr, "Duo", "Template name 'Duo' is already used by the template 'Duo'"},
      {"create: a free name", nullptr, "AC-DC", ""},
      {"rename: a listed name's file name", "Other", "AC?DC",
       "Template name 'AC?DC' is already used by the template 'AC/DC'"},
      {"rename: a name listed from another file", "Other", "Band Live",
       "Template name 'Band Live' is already used by the template 'Band Live'"},
      {"rename: a file holding another name", "Other", "Band Default",
       "Template name 'Band Default' is already used by " + dir + "Band Default.json, which holds the template 'Band Live'"},
      {"rename: its own file name", "AC/DC", "AC_DC", ""},
      {"rename: its own name, from a file not its name's", "Band Live", "Band Live", ""},
  };
  const fs::path folder = nusk() / "templates";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    auto acdc = user_template("AC/DC");
    auto other = user_template("Other");
    ASSERT_TRUE(tpl::save_template(acdc).ok());
    ASSERT_TRUE(tpl::save_template(other).ok());
    // A rename cut before its move, whose move the start-up could not make.
    auto live = user_template("Band Live");
    live.id = "live";
    write(folder / "Band Default.json", *tpl::template_to_json_pretty(live));
    write(folder / "Broken.json", "{");
    const auto before = tree(folder);

    nusk_core::Status st;
    std::string id;
    if (c.renamed) {
      id = c.renamed == std::string("AC/DC") ? acdc.id : c.renamed == std::string("Other") ? other.id : live.id;
      auto found = tpl::find_template(id);
      ASSERT_TRUE(found.ok());
      found->t.name = c.name;
      st = tpl::store_changed_template(found->t, found->file);
    } else {
      auto t = user_template(c.name);
      st = tpl::save_template(t);
      id = t.id;
    }
    if (c.refusal.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message;
      EXPECT_EQ(listed_as(id), std::vector<std::string>{c.name});
      EXPECT_EQ(files_holding(folder, id), std::vector<std::string>{paths::sanitize_name(c.name) + ".json"});
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(paths::is_name_conflict(st.error()));
      EXPECT_EQ(st.error().message, c.refusal);
      EXPECT_EQ(tree(folder), before);
    }
  }
}

// A file is listed once whatever names lead to it, and a change is made to the template's own
// file, never through a link to it: a symbolic link made to it stays a link, and a rename leaves
// the id in one file.
TEST_F(Templates, AChangeGoesToTheTemplatesFileNotThroughALinkToIt) {
  const fs::path dir = nusk() / "templates";
  auto t = user_template("Zeta");
  ASSERT_TRUE(tpl::save_template(t).ok());
  fs::create_symlink("Zeta.json", dir / "A link.json");
  EXPECT_EQ(listed_as(t.id), std::vector<std::string>{"Zeta"});  // one file, listed once
  auto found = tpl::find_template(t.id);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->file, dir / "Zeta.json");
  found->t.description = "changed";
  ASSERT_TRUE(tpl::store_changed_template(found->t, found->file).ok());
  EXPECT_TRUE(fs::is_symlink(dir / "A link.json"));
  EXPECT_EQ(tpl::load_template(t.id)->description, "changed");

  ASSERT_TRUE(rename_template(t.id, "Renamed").ok());
  EXPECT_TRUE(fs::is_symlink(dir / "A link.json"));
  EXPECT_EQ(files_holding(dir, t.id), std::vector<std::string>{"Renamed.json"});
  EXPECT_EQ(listed_as(t.id), std::vector<std::string>{"Renamed"});
}

// A template that is not in its name's file because another template holds that file (a copy by
// hand that kept the name) is still changed where it is when its name stays; a new name moves it.
TEST_F(Templates, AChangeThatKeepsTheNameIsWrittenWhereTheTemplateIs) {
  const fs::path dir = nusk() / "templates";
  auto original = user_template("Alpha");
  ASSERT_TRUE(tpl::save_template(original).ok());
  const std::string original_bytes = read(dir / "Alpha.json");
  auto copy = user_template("Alpha");
  copy.id = "copy";
  write(dir / "Alpha copy.json", *tpl::template_to_json_pretty(copy));

  auto found = tpl::find_template("copy");
  ASSERT_TRUE(found.ok());
  found->t.description = "the acoustic set";
  ASSERT_TRUE(tpl::store_changed_template(found->t, found->file).ok());
  EXPECT_EQ(tpl::load_template("copy")->description, "the acoustic set");
  EXPECT_EQ(files_holding(dir, "copy"), std::vector<std::string>{"Alpha copy.json"});
  EXPECT_EQ(read(dir / "Alpha.json"), original_bytes);

  ASSERT_TRUE(rename_template("copy", "Alpha Acoustic").ok());
  EXPECT_EQ(files_holding(dir, "copy"), std::vector<std::string>{"Alpha Acoustic.json"});
  EXPECT_EQ(read(dir / "Alpha.json"), original_bytes);
}
