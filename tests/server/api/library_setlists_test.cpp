// The setlist routes over the real router: listing, the current setlist, creation and copies,
// renaming, deletion, the setlist name of a path, and loading with its preload wait.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <boost/asio/detached.hpp>

#include "server/api/library_support.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "show/handed_out.hpp"

namespace nusk_test_library_api {
namespace {

using namespace std::chrono_literals;
namespace kit = nusk_ws_server::kit;

using SetlistRoutes = LibraryApi;

std::string pretty(const Setlist& s) { return *nusk_core::songs::setlist_to_json_pretty(s); }

// The reply describing the current setlist: its JSON (`text`) with its tag inside.
std::string tagged(std::string_view text) {
  return nusk_core::json::to_string(nusk_ws_server::setlist_as_handed_out(*nusk_core::songs::setlist_from_json(text)));
}

std::vector<nusk_core::songs::SetlistInfo> listed(LibraryApi& t) {
  auto r = t.call("GET", "/api/setlists");
  EXPECT_EQ(r.status, 200) << r.body;
  auto infos = nusk_core::json::parse<std::vector<nusk_core::songs::SetlistInfo>>(r.body);
  EXPECT_TRUE(infos.ok()) << r.body;
  return infos.ok() ? *infos : std::vector<nusk_core::songs::SetlistInfo>{};
}

TEST_F(SetlistRoutes, ListingTakesJsonFilesOnlyAndSortsInByteOrder) {
  write(setlists() / "Gig.json", pretty(Setlist{"Gig", {"a", "b", "a"}, {}}));
  write(setlists() / "notes.txt", "not a setlist");
  write(setlists() / "Old.JSON", pretty(Setlist{"Old", {}, {}}));
  write(setlists() / "Bad.json", "{ nope");
  write(setlists() / "Stem Name.json", pretty(Setlist{"", {"x"}, {}}));
  write(setlists() / "file.json", pretty(Setlist{"Gig", {}, {}}));  // copied by hand: goes by its file's name
  write(setlists() / "Alpha.json", pretty(Setlist{"Alpha", {}, {}}));
  write(setlists() / "alpha.json", pretty(Setlist{"alpha", {}, {}}));
  write(nusk() / ".last_setlist", "Gig");
  start();
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& i : listed(*this)) got.emplace_back(i.name, i.song_count);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{
                     {"Alpha", 0}, {"Gig", 3}, {"Stem Name", 1}, {"alpha", 0}, {"file", 0}}));
}

// A song file of this id and name in the library.
Song stored_song(const std::string& id, const std::string& name) {
  Song s;
  s.id = id;
  s.name = name;
  s.created_at = s.updated_at = "2026-01-01T00:00:00Z";
  EXPECT_TRUE(nusk_core::songs::save_song(s).ok());
  return s;
}

TEST_F(SetlistRoutes, CurrentSetlistReadAndReplacedAnsweredWithItsTag) {
  for (const char* id : {"x", "y", "zz"}) stored_song(id, std::string("Song ") + id);
  start();
  auto r = call("GET", "/api/setlists/current");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, tagged(R"({"name":"My Setlist","song_ids":[],"active_song_id":null})"));

  r = call("PUT", "/api/setlists/current", R"({"name":"Other","session_ids":["x","y","x"],"active_song_id":"zz"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, tagged(R"({"name":"My Setlist","song_ids":["x","y","x"],"active_song_id":"zz"})"));
  EXPECT_EQ(call("GET", "/api/setlists/current").body, r.body);
  EXPECT_FALSE(fs::exists(setlists() / "Other.json"));
  EXPECT_EQ(*nusk_core::songs::load_named_setlist("My Setlist"), (Setlist{"My Setlist", {"x", "y", "x"}, "zz"}));
  EXPECT_EQ(listed(*this).at(0).song_count, 3u);
  EXPECT_TRUE(messages().empty());

  const auto before = tree();
  EXPECT_EQ(call("PUT", "/api/setlists/current", R"({"name":"X"})").status, 422);
  EXPECT_EQ(tree(), before);
}

// A damaged file at the current setlist's own path: a song creation stores and registers the song
// (200) but cannot save the setlist with it (WARN), the replacement through PUT keeps the damaged
// bytes aside (WARN naming them) and writes the setlist, and creation adds to it again.
TEST_F(SetlistRoutes, ReplacingTheCurrentSetlistRepairsADamagedFile) {
  write(setlists() / "Show.json", pretty(Setlist{"Show", {}, {}}));
  start();
  ASSERT_EQ(current().name, "Show");
  write(setlists() / "Show.json", "{ \"name\": \"Show\", broken");
  std::string first_id;
  {
    nusk_core::LogCapture warned;
    auto first = call("POST", "/api/songs", json_name("First"));
    EXPECT_EQ(first.status, 200) << first.body;
    first_id = nusk_core::songs::song_from_json(first.body)->id;
    EXPECT_EQ(listed_song_names(), std::vector<std::string>{"First"});
    EXPECT_TRUE(current().song_ids.empty());
    bool logged = false;
    for (const auto& e : warned.entries())
      logged = logged || e.starts_with(" WARN nusk_ws_server::api::songs: Song 'First' was stored, but the setlist "
                                       "'Show' could not be saved with it: ");
    EXPECT_TRUE(logged);
    EXPECT_TRUE(messages().empty());
  }

  nusk_core::LogCapture log;
  auto r = call("PUT", "/api/setlists/current", R"({"name":"Show","song_ids":[")" + first_id + R"("]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(*nusk_core::songs::load_named_setlist("Show"), (Setlist{"Show", {first_id}, {}}));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(setlists()))
    if (e.path().filename() != "Show.json") aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  const std::string name = aside[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(Show\.json\.damaged-\d{8}T\d{6}Z)"))) << name;
  EXPECT_EQ(read(aside[0]), "{ \"name\": \"Show\", broken");
  EXPECT_EQ(log.entries(), (std::vector<std::string>{
                               " WARN nusk_core::songs: Setlist file ~/NUSK/setlists/Show.json cannot be read; moved "
                               "it to ~/NUSK/setlists/" + name,
                               " INFO nusk_core::songs: Saved setlist 'Show' (1 songs)"}));

  Song song = create_song("Second");
  EXPECT_EQ(current().song_ids, (std::vector<std::string>{first_id, song.id}));
}

TEST_F(SetlistRoutes, CreateAndCopy) {
  start();
  auto r = call("POST", "/api/setlists", R"({"name":"  Gig  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"name":"Gig","song_ids":[],"active_song_id":null})");
  EXPECT_TRUE(fs::exists(setlists() / "Gig.json"));

  EXPECT_EQ(call("POST", "/api/setlists", R"({"name":"   "})").body, "Setlist name cannot be empty");

  stored_song("a", "A");
  stored_song("b", "B");
  ASSERT_EQ(call("PUT", "/api/setlists/current", R"({"name":"","song_ids":["a","b"],"active_song_id":"b"})").status,
            200);
  r = call("POST", "/api/setlists/current/duplicate", R"({"name":"Copy"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"name":"Copy","song_ids":["a","b"],"active_song_id":"b"})");
  EXPECT_EQ(current().name, "My Setlist");

  write(setlists() / "Gig_1.json", pretty(Setlist{"Gig_1", {}, {}}));
  const auto before = tree();
  for (const auto& [target, name] : std::vector<std::pair<std::string, std::string>>{
           {"/api/setlists", "Gig"},
           {"/api/setlists", "Gig/1"},
           {"/api/setlists/current/duplicate", "Gig"},
           {"/api/setlists/current/duplicate", "Gig?1"}}) {
    r = call("POST", target, json_name(name));
    EXPECT_EQ(r.status, 409) << target << " " << name;
    EXPECT_EQ(r.body, "Setlist '" + name + "' already exists");
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(SetlistRoutes, RenameCurrentAndOtherSetlistsTheCurrentOneAnsweredWithItsTag) {
  write(setlists() / "Main.json", pretty(Setlist{"Main", {"s1"}, {}}));
  write(setlists() / "Side.json", pretty(Setlist{"Side", {}, {}}));
  write(nusk() / ".last_setlist", "Main");
  start();
  ASSERT_EQ(current().name, "Main");

  auto r = call("PUT", "/api/setlists/Main/rename", R"({"new_name":" Tour "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, tagged(R"({"name":"Tour","song_ids":["s1"],"active_song_id":null})"));
  EXPECT_EQ(current().name, "Tour");
  EXPECT_EQ(messages(), (std::vector<std::string>{R"({"type":"SetlistLoaded","setlist_name":"Tour"})"}));
  EXPECT_EQ(read(nusk() / ".last_setlist"), "Tour");
  EXPECT_FALSE(fs::exists(setlists() / "Main.json"));
  EXPECT_TRUE(fs::exists(setlists() / "Tour.json"));

  r = call("PUT", "/api/setlists/Side/rename", R"({"new_name":"Side/B"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(current().name, "Tour");

  r = call("PUT", "/api/setlists/Nope/rename", R"({"new_name":"X"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Setlist not found: Nope");
  EXPECT_EQ(call("PUT", "/api/setlists/Tour/rename", R"({"new_name":" "})").status, 400);

  // Onto another setlist's file, by its own name or by one that maps to it: refused, nothing moves.
  const auto before = tree();
  for (const char* target : {"Side/B", "Side?B"}) {
    r = call("PUT", "/api/setlists/Tour/rename", std::string(R"({"new_name":")") + target + "\"}");
    EXPECT_EQ(r.status, 409) << target << ": " << r.body;
    EXPECT_EQ(tree(), before);
  }
  EXPECT_EQ(current().name, "Tour");
  EXPECT_TRUE(messages().empty());
}

// A path name that maps to the current setlist's file is the current setlist: renaming by it
// renames the current setlist, tells the clients, and moves a marker that named it by yet another
// spelling.
TEST_F(SetlistRoutes, RenamingTheCurrentSetlistByAnotherSpellingAnswersItWithItsTag) {
  write(setlists() / "A_B.json", pretty(Setlist{"A/B", {"s1", "s2"}, "s2"}));
  write(nusk() / ".last_setlist", "A?B");
  start();
  ASSERT_EQ(current().name, "A/B");
  messages();

  auto r = call("PUT", "/api/setlists/%20A%253FB/rename", R"({"new_name":"Tour"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, tagged(R"({"name":"Tour","song_ids":["s1","s2"],"active_song_id":"s2"})"));
  EXPECT_EQ(current(), (Setlist{"Tour", {"s1", "s2"}, "s2"}));
  EXPECT_EQ(messages(), (std::vector<std::string>{R"({"type":"SetlistLoaded","setlist_name":"Tour"})"}));
  EXPECT_EQ(read(nusk() / ".last_setlist"), "Tour");
  EXPECT_FALSE(fs::exists(setlists() / "A_B.json"));
  EXPECT_EQ(*nusk_core::songs::load_named_setlist("Tour"), current());
  // The current setlist keeps working under its new name.
  ASSERT_EQ(call("PUT", "/api/setlists/current", R"({"name":"x","song_ids":["s2"]})").status, 200);
  EXPECT_EQ(nusk_core::songs::load_named_setlist("Tour")->song_ids, (std::vector<std::string>{"s2"}));
}

TEST_F(SetlistRoutes, DeleteRefusesTheCurrentSetlistUnderAnyName) {
  write(setlists() / "Old.json", pretty(Setlist{"Old", {"x"}, {}}));
  start();
  ASSERT_EQ(current().name, "Old");
  ASSERT_EQ(call("POST", "/api/setlists", json_name("Spare")).status, 200);
  const auto before = tree();
  for (const char* alias : {"/api/setlists/Old", "/api/setlists/Old%20", "/api/setlists/%20Old"}) {
    auto r = call("DELETE", alias);
    EXPECT_EQ(r.status, 400) << alias;
    EXPECT_EQ(r.body, "Cannot delete the currently loaded setlist");
  }
  EXPECT_EQ(tree(), before);
  auto r = call("DELETE", "/api/setlists/Spare");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(fs::exists(setlists() / "Spare.json"));
  EXPECT_EQ(call("DELETE", "/api/setlists/Never").status, 200);
  EXPECT_EQ(call("DELETE", "/api/setlists/current").status, 405);
}

// A screen that read the setlist before a song was deleted sends its copy back, with the deleted
// song active: the song does not come back, nor does an id no song has; a song the index knows and
// one copied into the library by hand meanwhile (found by a search) go in. The active song stays
// the one the setlist had.
TEST_F(SetlistRoutes, AStaleEditWithoutATagNeverBringsBackWhatTheLibraryDoesNotHave) {
  start();
  const Song opener = create_song("Opener");
  const Song victim = create_song("Victim");
  ASSERT_EQ(call("PUT", "/api/setlists/current",
                 R"({"name":"","song_ids":[")" + opener.id + R"(",")" + victim.id + R"("],"active_song_id":")" +
                     opener.id + "\"}")
                .status,
            200);
  Setlist tablet = current();
  ASSERT_EQ(call("DELETE", "/api/songs/" + victim.id + "?delete_files=true").status, 200);
  ASSERT_EQ(current(), (Setlist{"My Setlist", {opener.id}, opener.id}));

  // Known to the index without being in the setlist, and copied in by hand after the start.
  const Song known = create_song("Known");
  ASSERT_EQ(call("PUT", "/api/setlists/current",
                 R"({"name":"","song_ids":[")" + opener.id + R"("],"active_song_id":")" + opener.id + "\"}")
                .status,
            200);
  const Song copied = stored_song("copied-id", "Copied");
  messages();

  tablet.song_ids = {victim.id, opener.id, "made-up", known.id, copied.id, opener.id};
  tablet.active_song_id = victim.id;
  nusk_core::LogCapture log;
  auto r = call("PUT", "/api/setlists/current", *nusk_core::songs::setlist_to_json(tablet));
  ASSERT_EQ(r.status, 200) << r.body;
  const Setlist stored{"My Setlist", {opener.id, known.id, copied.id, opener.id}, opener.id};
  EXPECT_EQ(r.body, tagged(*nusk_core::songs::setlist_to_json(stored)));
  EXPECT_EQ(current(), stored);
  EXPECT_EQ(*nusk_core::songs::load_named_setlist("My Setlist"), stored);
  std::vector<std::string> left_out;
  for (const auto& e : log.entries())
    if (e.find("left out") != std::string::npos) left_out.push_back(e);
  EXPECT_EQ(left_out, (std::vector<std::string>{
                          " INFO nusk_core::songs: Setlist 'My Setlist': left out song " + victim.id +
                              ", which the library does not have",
                          " INFO nusk_core::songs: Setlist 'My Setlist': left out song made-up, which the "
                          "library does not have"}));

  // Without the song it had active in the list, no song is active.
  tablet.song_ids = {known.id};
  r = call("PUT", "/api/setlists/current", *nusk_core::songs::setlist_to_json(tablet));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(current(), (Setlist{"My Setlist", {known.id}, std::nullopt}));
  EXPECT_TRUE(messages().empty());
}

// Setlist files copied by hand under names the program never makes are not listed; a delete by a
// name that leads to another setlist's file is refused; a song's delete still leaves those files.
TEST_F(SetlistRoutes, SetlistFilesNoNameLeadsTo) {
  start();
  const Song song = create_song("Opener");
  const std::string gig = pretty(Setlist{"Gig", {song.id, "other"}, song.id});
  write(setlists() / "Gig.json", gig);
  write(setlists() / "Gig (copy).json", gig);
  write(setlists() / "Gig_1.json", pretty(Setlist{"Gig/1", {}, {}}));
  std::vector<std::string> names;
  for (const auto& i : listed(*this)) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Gig", "Gig/1", "My Setlist"}));

  const auto before = tree();
  auto r = call("DELETE", "/api/setlists/Gig%3F1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "The setlist file of 'Gig?1' holds the setlist 'Gig/1'; nothing was deleted");
  EXPECT_EQ(call("DELETE", "/api/setlists/Gig%20(copy)").status, 200) << "no file of that name";
  EXPECT_EQ(tree(), before);

  ASSERT_EQ(call("DELETE", "/api/songs/" + song.id).status, 200);
  const std::string without = pretty(Setlist{"Gig", {"other"}, {}});
  EXPECT_EQ(read(setlists() / "Gig.json"), without);
  EXPECT_EQ(read(setlists() / "Gig (copy).json"), without);
}

TEST_F(SetlistRoutes, PathNamesAreDecodedTwice) {
  start();
  struct Case {
    std::string raw, name;
  };
  for (const Case& c : {Case{"My%20Gig", "My Gig"}, Case{"Set%2520A", "Set A"}, Case{"Set%20A", "Set A"},
                        Case{"50%2541", "50A"}, Case{"100%25", "100%"}, Case{"a+b", "a+b"},
                        Case{"bad%25FF", "bad%FF"}}) {
    EXPECT_EQ(nusk_ws_server::api::setlist_path_name(nusk_ws_server::http::percent_decode(c.raw)), c.name) << c.raw;
    ASSERT_EQ(call("POST", "/api/setlists", json_name(c.name)).status, 200) << c.name;
    const fs::path file = nusk_core::paths::setlist_file_path(c.name);
    ASSERT_TRUE(fs::exists(file)) << c.name;
    auto r = call("PUT", "/api/setlists/" + c.raw + "/rename", R"({"new_name":"Renamed"})");
    EXPECT_EQ(r.status, 200) << c.raw << ": " << r.body;
    EXPECT_FALSE(fs::exists(file)) << c.raw;
    ASSERT_EQ(call("DELETE", "/api/setlists/Renamed").status, 200);
  }
}

// ---- loading ----

struct PreloadRig {
  kit::Receiver<nusk_ws_server::PreloadRequest> rx;
};

PreloadRig install_preload(nusk_ws_server::ServerState& state) {
  auto [tx, rx] = kit::channel<nusk_ws_server::PreloadRequest>(nusk_ws_server::kRequestChannelCapacity);
  nusk_test::run_task(state.set_preload_tx(std::move(tx)));
  return PreloadRig{std::move(rx)};
}

TEST_F(SetlistRoutes, LoadingAMissingSetlistStillPreloadsThenAnswers404) {
  write(setlists() / "Main.json", pretty(Setlist{"Main", {}, {}}));
  write(nusk() / ".last_setlist", "Main");
  start();
  auto preload = install_preload(state());
  // The audio side answers every request at once.
  std::vector<std::string> asked;
  boost::asio::io_context ctx;
  std::optional<Response> reply;
  boost::asio::co_spawn(
      ctx,
      [&]() -> kit::Task<void> {
        auto req = co_await preload.rx.recv();
        if (req) {
          asked.push_back(req->setlist_name);
          std::move(req->reply).send(kit::Unit{});
        }
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      ctx, [&]() -> kit::Task<void> { reply = co_await router().handle(request("POST", "/api/setlists/Gone%2520Gig/load")); },
      boost::asio::detached);
  ctx.run();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "Setlist not found: Gone Gig");
  EXPECT_EQ(asked, (std::vector<std::string>{"Gone Gig"}));
  EXPECT_EQ(current().name, "Main");
  EXPECT_EQ(read(nusk() / ".last_setlist"), "Main");
  EXPECT_TRUE(messages().empty());
}

TEST_F(SetlistRoutes, ASlowPreloadEndsAtTheLimitAndTheLoadGoesOnToTheTaggedSetlist) {
  write(setlists() / "Main.json", pretty(Setlist{"Main", {}, {}}));
  write(setlists() / "Tour 2026.json", pretty(Setlist{"Tour 2026", {"a"}, {}}));
  write(nusk() / ".last_setlist", "Main");
  start();
  kit::ManualClock clock;
  state().clock = &clock;
  auto preload = install_preload(state());

  boost::asio::io_context ctx;
  std::optional<Response> reply;
  boost::asio::co_spawn(
      ctx, [&]() -> kit::Task<void> { reply = co_await router().handle(request("POST", "/api/setlists/Tour%202026/load")); },
      boost::asio::detached);
  // The request reaches the audio side (after the auto-save, which works on the blocking pool).
  std::optional<nusk_ws_server::PreloadRequest> held;
  for (int i = 0; i < 5000 && !held; ++i) {
    ctx.restart();
    ctx.poll();
    held = preload.rx.try_recv();
    if (!held) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(held);
  EXPECT_EQ(held->setlist_name, "Tour 2026");
  EXPECT_EQ(held->sample_rate, 48000u);
  clock.advance(119s);
  ctx.restart();
  ctx.poll();
  EXPECT_FALSE(reply);
  clock.advance(1s);
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->body, tagged(R"({"name":"Tour 2026","song_ids":["a"],"active_song_id":null})"));
  EXPECT_EQ(read(nusk() / ".last_setlist"), "Tour 2026");
  EXPECT_EQ(current().name, "Tour 2026");
  EXPECT_EQ(messages(), (std::vector<std::string>{R"({"type":"SetlistLoaded","setlist_name":"Tour 2026"})"}));
}

TEST_F(SetlistRoutes, LoadingWithoutPreloadSenderAppliesTheActiveSongAndAnswersTheTaggedSetlist) {
  start();
  Song song = create_song("Opener");
  // A file renamed by hand with the name inside left as it was: loaded, and saved, by its file's name.
  write(setlists() / "Show.json", pretty(Setlist{"Inside Name", {song.id}, song.id}));
  messages();
  auto r = call("POST", "/api/setlists/Show/load");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, tagged(R"({"name":"Show","song_ids":[")" + song.id + R"("],"active_song_id":")" + song.id + "\"}"));
  auto types = message_types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "SetlistLoaded");
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
            (std::vector<std::string>{"RegionsLoaded", "SongLoaded"}));
  EXPECT_EQ(read(nusk() / ".last_setlist"), "Show");
  EXPECT_FALSE(fs::exists(setlists() / "Inside Name.json"));
}

// A load makes active the setlist's active song when it reads, else the next of its songs that
// reads, wrapping round, else none; it answers 200 in each case, every id stays in the setlist and
// its file is not rewritten (a rename of the setlist in use keeps that active song).
TEST_F(SetlistRoutes, LoadingMakesActiveTheNextSongThatReadsAndAnswersTheTaggedSetlist) {
  start();
  const Song g1 = create_song("First");
  const Song g2 = create_song("Second");
  write(nusk_core::paths::song_file_path("Broken"), R"({"id":"broken","name":)");
  struct Case {
    const char* name;
    Setlist stored;
    std::optional<std::string> active;
  };
  const Case cases[] = {
      {"Reads", {"Reads", {g1.id, g2.id}, g2.id}, g2.id},
      {"Next", {"Next", {g1.id, "gone", "broken", g2.id}, "gone"}, g2.id},
      {"Wrap", {"Wrap", {g1.id, g2.id, "broken"}, "broken"}, g1.id},
      {"None", {"None", {"gone", "broken"}, "gone"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(setlists() / (std::string(c.name) + ".json"), pretty(c.stored));
    messages();
    auto r = call("POST", std::string("/api/setlists/") + c.name + "/load");
    ASSERT_EQ(r.status, 200) << r.body;
    Setlist made = c.stored;
    made.active_song_id = c.active;
    EXPECT_EQ(r.body, tagged(*nusk_core::songs::setlist_to_json(made)));
    EXPECT_EQ(current(), made);
    EXPECT_EQ(read(setlists() / (std::string(c.name) + ".json")), pretty(c.stored)) << "written by its next save";
    const auto sent = messages();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), std::string(R"({"type":"SetlistLoaded","setlist_name":")") + c.name + "\"}");
    if (c.active)
      EXPECT_EQ(sent.back().rfind(R"({"type":"SongLoaded","song_id":")" + *c.active + "\"", 0), 0u) << sent.back();
    else
      EXPECT_EQ(sent.size(), 1u);
    // Renaming the setlist in use changes its name only: the song the load made active stays so.
    const std::string renamed = std::string(c.name) + " Renamed";
    ASSERT_EQ(call("PUT", std::string("/api/setlists/") + c.name + "/rename", R"({"new_name":")" + renamed + "\"}")
                  .status,
              200);
    made.name = renamed;
    EXPECT_EQ(current(), made);
  }
}

// The engine cannot be rebuilt for the song a setlist load makes active: 500 with the reason, the
// song active all the same, and the next load asks for the rebuild again.
TEST_F(SetlistRoutes, ALoadWhoseRebuildFailsAnswers500) {
  start();
  const Song far = stored_song("far", "Far");  // no channels: another topology than the running one
  write(setlists() / "Tour.json", pretty(Setlist{"Tour", {far.id}, far.id}));
  auto channel = kit::channel<nusk_ws_server::RestartRequest>(nusk_ws_server::kRequestChannelCapacity);
  auto rx = std::move(channel.second);
  nusk_test::run_task(state().set_restart_tx(std::move(channel.first)));
  std::vector<nusk_core::Status> answers = {nusk_core::Error("Failed to restart audio: no such device"),
                                            nusk_core::Status{}};
  for (const auto& answer : answers) {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(
        ctx,
        [&]() -> kit::Task<void> {
          auto req = co_await rx.recv();
          if (req && req->reply) std::move(*req->reply).send(answer);
        },
        boost::asio::detached);
    std::optional<Response> reply;
    boost::asio::co_spawn(
        ctx, [&]() -> kit::Task<void> { reply = co_await router().handle(request("POST", "/api/setlists/Tour/load")); },
        boost::asio::detached);
    nusk_core::LogCapture log;
    ctx.run();
    ASSERT_TRUE(reply);
    if (answer.ok()) {
      EXPECT_EQ(reply->status, 200) << reply->body;
      continue;
    }
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "Failed to restart audio: no such device");
    EXPECT_EQ(current(), (Setlist{"Tour", {far.id}, far.id}));
    const auto types = message_types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "SongLoaded");
    const auto entries = log.entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        " WARN nusk_ws_server::api: Setlist 'Tour' loaded, but the audio engine did not restart: "
                        "Failed to restart audio: no such device"),
              entries.end());
  }
}

}  // namespace
}  // namespace nusk_test_library_api
