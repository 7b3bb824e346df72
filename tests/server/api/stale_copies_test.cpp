// What a screen sends back counts only for what it read: the running settings and the current
// setlist go out with a tag (an ETag, and one member inside their JSON); a settings post or a
// setlist PUT made from a copy read before another screen's load, creation or post changes nothing
// (409 with the tag in the body, 412 with If-Match), leaving every song file, the setlist and
// .auth.json as they were. One with the current tag, or without a tag, is taken as before.
#include <gtest/gtest.h>

#include <algorithm>

#include "server/api/library_support.hpp"
#include "core/content_tag.hpp"
#include "core/paths.hpp"
#include "protocol/protocol.hpp"
#include "server/api/config.hpp"
#include "server/api/song_load.hpp"
#include "server/api/tag_check.hpp"
#include "show/apply_song.hpp"
#include "show/mixer_build.hpp"

namespace nusk_test_library_api {
namespace {

namespace types = nusk_core::types;
namespace json = nusk_core::json;
using nusk_core::Tagged;
using nusk_ws_server::api::kSetlistChanged;
using nusk_ws_server::api::kSettingsChanged;
using nusk_ws_server::http::Request;

using Mix = nusk_core::audio_types::MixerState;

// A song stored with settings of its own and the mix built from them, `shape` changing the mix.
Song stored_song_with(const std::string& id, const std::string& name, types::ServerConfig cfg,
                      void (*shape)(Mix&) = nullptr) {
  nusk_ws_server::complete_config(cfg);
  Mix mix = nusk_ws_server::audio::build_mixer(cfg).state();
  if (shape) shape(mix);
  Song s = nusk_core::songs::song_from_state(id, name, mix, cfg);
  EXPECT_TRUE(nusk_core::songs::save_song(s).ok());
  return s;
}

// Six channels, four buses, no track: the default settings.
Song song_a() { return stored_song_with("song-a", "A", nusk_test::test_config()); }

// Eight channels, six buses, a send at 0.77 and one backing track.
Song band8() {
  auto cfg = nusk_test::test_config();
  cfg.channel_names = {"Kick", "Snare", "Bass", "Gtr", "Keys", "Vox", "BV1", "BV2"};
  cfg.bus_names = {"FOH", "Vox IEM", "Gtr IEM", "Drum IEM", "Bass IEM", "Keys IEM"};
  cfg.file_tracks = {{"Backing", "backtracks/band8.wav", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  return stored_song_with("band-8", "Band8", cfg, [](Mix& m) { m.channels[1].sends[5].volume = 0.77f; });
}

class StaleCopies : public LibraryApi {
 protected:
  // The library, song load and configuration routes on one router. No engine runs: the mixes go
  // nowhere, and nothing waits for room in a control ring that nobody empties.
  void start_show() {
    start();
    state().engine.lock_blocking()->control.reset();
    nusk_ws_server::api::bind_config_routes(router(), shared_state(), {});
    nusk_ws_server::api::bind_song_load_routes(router(), shared_state());
  }

  Response send(std::string method, std::string target, std::string body = {},
                std::optional<std::string> if_match = std::nullopt) {
    Request req = request(std::move(method), std::move(target), std::move(body));
    if (if_match) req.headers.emplace_back("if-match", *if_match);
    return nusk_test_http::run_sync(router().handle(req));
  }
  Response load(const std::string& id) { return send("POST", "/api/songs/" + id + "/load"); }

  // The tag a reply carries inside its body, checked against its ETag.
  template <class T>
  static Tagged<T> handed_out(const Response& r) {
    auto got = json::parse<Tagged<T>>(r.body);
    EXPECT_TRUE(got.ok()) << r.body;
    if (!got.ok()) return {};
    EXPECT_EQ(got->tag.size(), 32u) << r.body;
    EXPECT_EQ(r.header("etag").value_or(""), "\"" + got->tag + "\"");
    return std::move(*got);
  }

  // The tags of the ConfigChanged messages broadcast since the last look.
  std::vector<std::string> config_changed_tags() {
    std::vector<std::string> tags;
    for (const auto& text : messages()) {
      auto m = nusk_ws_server::protocol::parse_server_message(text);
      if (!m.ok()) continue;
      if (auto* c = std::get_if<nusk_ws_server::protocol::ServerMessage::ConfigChanged>(&m->v))
        tags.push_back(c->config.tag);
    }
    return tags;
  }
};

TEST_F(StaleCopies, ASettingsPostReadBeforeAnotherScreensLoadChangesNothing) {
  const Song a = song_a(), band = band8();
  start_show();
  ASSERT_EQ(load(a.id).status, 200);
  // Screen 1 reads the settings while A runs; screen 2 loads Band8.
  const Response got = send("GET", "/api/config");
  const auto copy = handed_out<types::ServerConfig>(got);
  ASSERT_EQ(load(band.id).status, 200);
  messages();
  const auto before = tree();
  const std::string running = send("GET", "/api/config").body;

  // Screen 1 posts what it read: as it is, with one change, and with its tag as If-Match.
  auto changed = copy;
  changed.record.channel_names[0] = "Lead";
  changed.record.access_control = true;  // would be written into .auth.json
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::string> if_match;
    int status;
  };
  const Case cases[] = {
      {"as read", got.body, std::nullopt, 409},
      {"with one change", json::to_string(changed), std::nullopt, 409},
      {"with If-Match", json::to_string(changed.record), "\"" + copy.tag + "\"", 412},
      {"with both", json::to_string(changed), "\"" + copy.tag + "\"", 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Response r = send("POST", "/api/config", c.body, c.if_match);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, kSettingsChanged);
    EXPECT_FALSE(r.header("etag"));
  }
  // Nothing changed, on disk or in memory, and only the asker was told.
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(fs::exists(nusk() / ".auth.json"));
  EXPECT_EQ(send("GET", "/api/config").body, running);
  EXPECT_TRUE(messages().empty());

  // The next load saves the running settings into Band8: they are still its own.
  ASSERT_EQ(load(a.id).status, 200);
  auto stored = nusk_core::songs::song_from_json(read(songs() / "Band8" / "Band8.json"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->channel_names, band.channel_names);
  EXPECT_EQ(stored->bus_names.size(), 6u);
  ASSERT_EQ(stored->file_tracks.size(), 1u);
  EXPECT_EQ(stored->file_tracks[0].file_path, "backtracks/band8.wav");
  EXPECT_EQ(stored->mixer_state.channels.at(1).sends.at(5).volume, 0.77f);
}

TEST_F(StaleCopies, PostsWithTheCurrentTagOrWithoutOneAreTaken) {
  const Song a = song_a();
  start_show();
  ASSERT_EQ(load(a.id).status, 200);
  auto copy = handed_out<types::ServerConfig>(send("GET", "/api/config"));
  const std::string first_tag = copy.tag;

  // GET, change, POST: taken, and answered with the new settings and their new tag.
  messages();
  copy.record.channel_names[0] = "Lead";
  Response r = send("POST", "/api/config", json::to_string(copy));
  ASSERT_EQ(r.status, 200) << r.body;
  auto applied = handed_out<types::ServerConfig>(r);
  EXPECT_EQ(applied.record.channel_names[0], "Lead");
  EXPECT_NE(applied.tag, first_tag);
  EXPECT_EQ(handed_out<types::ServerConfig>(send("GET", "/api/config")).tag, applied.tag);
  // Its broadcast carries the same tag, for a screen that sends back what it was told.
  EXPECT_EQ(config_changed_tags(), std::vector<std::string>{applied.tag});

  // The first copy is stale now; the current tag in If-Match, "*" and no tag at all are taken.
  copy.record.channel_names[1] = "Keys";
  EXPECT_EQ(send("POST", "/api/config", json::to_string(copy)).status, 409);
  EXPECT_EQ(send("POST", "/api/config", json::to_string(copy.record), "W/\"" + applied.tag + "\"").status, 412);
  EXPECT_EQ(send("POST", "/api/config", json::to_string(copy.record), "\"x\", \"" + applied.tag + "\"").status, 200);
  EXPECT_EQ(send("POST", "/api/config", json::to_string(copy.record), "*").status, 200);
  copy.record.channel_names[2] = "Pads";
  r = send("POST", "/api/config", json::to_string(copy.record));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(handed_out<types::ServerConfig>(r).record.channel_names[2], "Pads");
  // A tag of null is no tag; one that is no text is refused as a body that does not fit.
  std::string null_tag = json::to_string(copy.record);
  null_tag.insert(null_tag.size() - 1, R"(,"etag":null)");
  EXPECT_EQ(send("POST", "/api/config", null_tag).status, 200);
  std::string number_tag = json::to_string(copy.record);
  number_tag.insert(number_tag.size() - 1, R"(,"etag":5)");
  r = send("POST", "/api/config", number_tag);
  EXPECT_EQ(r.status, 422);
  EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: etag: invalid type: "
                                 "integer `5`, expected a string"))
      << r.body;
}

// The tag every hand-out of the settings carries is the one a post is checked against: after a
// load that rebuilds the engine, after one that does not (the song's tempo differs), and a
// WebSocket client that posts the settings it was told of is taken.
TEST_F(StaleCopies, EveryHandOutOfTheSettingsCarriesTheTagAPostIsCheckedAgainst) {
  const Song a = song_a(), band = band8();
  auto slow = nusk_test::test_config();
  slow.tempo_source = types::TempoSource{types::TempoManual{72, 3, 4}};
  slow.click_enabled = false;
  const Song ballad = stored_song_with("ballad", "Ballad", slow);
  start_show();
  for (const Song* s : {&a, &band, &a, &ballad}) {
    SCOPED_TRACE(s->name);
    messages();
    ASSERT_EQ(load(s->id).status, 200);
    const auto tags = config_changed_tags();
    ASSERT_FALSE(tags.empty());
    const auto got = handed_out<types::ServerConfig>(send("GET", "/api/config"));
    EXPECT_EQ(tags.back(), got.tag);
    EXPECT_EQ(json::to_string(got.record.tempo_source), json::to_string(s->tempo_source));
  }
  // The last ConfigChanged, sent back as a client received it, with a change.
  messages();
  ASSERT_EQ(load(band.id).status, 200);
  std::optional<Tagged<types::ServerConfig>> told;
  for (const auto& text : messages())
    if (auto m = nusk_ws_server::protocol::parse_server_message(text); m.ok())
      if (auto* c = std::get_if<nusk_ws_server::protocol::ServerMessage::ConfigChanged>(&m->v)) told = c->config;
  ASSERT_TRUE(told);
  told->record.bus_names[0] = "Main";
  EXPECT_EQ(send("POST", "/api/config", json::to_string(*told)).status, 200);
}

// Two screens post their changes of one copy at the same moment: one is taken, the other refused,
// and the running settings hold the change of the one taken.
TEST_F(StaleCopies, OfTwoPostsOfOneCopyOnlyOneIsTaken) {
  const Song a = song_a();
  start_show();
  ASSERT_EQ(load(a.id).status, 200);
  const auto copy = handed_out<types::ServerConfig>(send("GET", "/api/config"));
  auto first = copy, second = copy;
  first.record.channel_names[0] = "First";
  second.record.channel_names[0] = "Second";
  second.record.stream_config.buffer_size = 256;  // the other one rebuilds the engine
  const auto answers = call_together({request("POST", "/api/config", json::to_string(first)),
                                      request("POST", "/api/config", json::to_string(second))});
  std::vector<uint16_t> statuses = {answers[0].status, answers[1].status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<uint16_t>{200, 409}));
  const auto now = handed_out<types::ServerConfig>(send("GET", "/api/config"));
  EXPECT_EQ(now.record.channel_names[0], answers[0].status == 200 ? "First" : "Second");
}

// A setlist "Gig" holding songs x and y, x active, opened at the start.
void gig_with_x_and_y() {
  for (const char* id : {"x", "y"}) stored_song_with(id, std::string("Song ") + id, nusk_test::test_config());
  EXPECT_TRUE(nusk_core::songs::save_named_setlist({"Gig", {"x", "y"}, "x"}).ok());
  EXPECT_TRUE(nusk_core::paths::write_last_setlist("Gig").ok());
}

TEST_F(StaleCopies, ASetlistPutReadBeforeAnotherScreensChangeChangesNothing) {
  gig_with_x_and_y();
  start_show();
  // The tablet reads the setlist; the laptop creates a song (which joins the setlist), or loads
  // another song (which becomes the active one).
  struct Case {
    const char* what;
    bool create;
  };
  for (const Case c : {Case{"a song created", true}, Case{"another song loaded", false}}) {
    SCOPED_TRACE(c.what);
    const auto copy = handed_out<Setlist>(send("GET", "/api/setlists/current"));
    std::string made;
    if (c.create)
      made = create_song("Brand New").id;
    else
      ASSERT_EQ(load(copy.record.active_song_id == "y" ? "x" : "y").status, 200);
    const Setlist now = current();
    const auto before = tree();
    messages();

    // The tablet sends its copy back reordered: with its tag inside, as If-Match, and both.
    auto reordered = copy;
    std::reverse(reordered.record.song_ids.begin(), reordered.record.song_ids.end());
    const std::string quoted = "\"" + copy.tag + "\"";
    EXPECT_EQ(send("PUT", "/api/setlists/current", json::to_string(reordered)).status, 409);
    EXPECT_EQ(send("PUT", "/api/setlists/current", json::to_string(reordered.record), quoted).status, 412);
    const Response r = send("PUT", "/api/setlists/current", json::to_string(reordered), quoted);
    EXPECT_EQ(r.status, 412);
    EXPECT_EQ(r.body, kSetlistChanged);
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(current(), now);
    EXPECT_TRUE(messages().empty());
    if (c.create) {
      EXPECT_NE(std::find(now.song_ids.begin(), now.song_ids.end(), made), now.song_ids.end());
    }
  }
}

TEST_F(StaleCopies, SetlistPutsWithTheCurrentTagOrWithoutOneAreTakenAndEveryReplyCarriesIt) {
  gig_with_x_and_y();
  write(setlists() / "Encore.json", *nusk_core::songs::setlist_to_json_pretty({"Encore", {"y"}, "y"}));
  start_show();
  auto copy = handed_out<Setlist>(send("GET", "/api/setlists/current"));
  std::reverse(copy.record.song_ids.begin(), copy.record.song_ids.end());
  Response r = send("PUT", "/api/setlists/current", json::to_string(copy));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto stored = handed_out<Setlist>(r);
  EXPECT_EQ(stored.record, (Setlist{"Gig", {"y", "x"}, "x"}));
  EXPECT_EQ(*nusk_core::songs::load_named_setlist("Gig"), stored.record);  // the file holds no tag
  EXPECT_EQ(read(setlists() / "Gig.json").find("etag"), std::string::npos);
  EXPECT_EQ(handed_out<Setlist>(send("GET", "/api/setlists/current")).tag, stored.tag);
  // The current tag as If-Match, and no tag at all.
  EXPECT_EQ(send("PUT", "/api/setlists/current", json::to_string(copy.record), "\"" + stored.tag + "\"").status, 200);
  EXPECT_EQ(send("PUT", "/api/setlists/current", R"({"name":"Gig","song_ids":["x"]})").status, 200);

  // A rename of the current setlist and a load answer with it as GET then hands it out.
  r = send("PUT", "/api/setlists/Gig/rename", R"({"new_name":"Tour"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(handed_out<Setlist>(r).tag, handed_out<Setlist>(send("GET", "/api/setlists/current")).tag);
  r = send("POST", "/api/setlists/Encore/load");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto loaded = handed_out<Setlist>(r);
  EXPECT_EQ(loaded.record.name, "Encore");
  EXPECT_EQ(loaded.tag, handed_out<Setlist>(send("GET", "/api/setlists/current")).tag);
  // Another setlist's reply is no description of the current one: no tag.
  r = send("POST", "/api/setlists", R"({"name":"Spare"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.header("etag"));
  EXPECT_EQ(r.body.find("etag"), std::string::npos);
}

TEST(TagCheck, IfMatchHoldsOnlyForTheCurrentTagStrongly) {
  struct Case {
    const char* field;
    bool holds;
  };
  const Case cases[] = {
      {"\"abc\"", true},          {"abc", true},          {"*", true},
      {" \"x\" ,\"abc\"", true},  {"W/\"abc\"", false},  {"\"abcd\"", false},
      {"\"ab\"", false},          {"", false},            {" , ", false},
      {"\"abc", false},            {"\"\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(nusk_ws_server::api::if_match_holds(c.field, "abc"), c.holds) << c.field;
  EXPECT_FALSE(nusk_ws_server::api::if_match_holds("*", ""));  // no tag could be made: nothing holds
}

TEST(TagCheck, ABodyClaimsTheTagItCarriesAsAText) {
  using nusk_ws_server::api::ClaimedTags;
  auto claim = [](std::string body, std::vector<std::string> if_match = {}) {
    Request req;
    req.body = std::move(body);
    for (auto& v : if_match) req.headers.emplace_back("if-match", std::move(v));
    return nusk_ws_server::api::claimed_tags(req);
  };
  auto claimed = std::get<ClaimedTags>(claim(R"( {"a":1,"etag":"t1","b":{"etag":"inner"}})", {"\"x\"", "\"y\""}));
  EXPECT_EQ(claimed.in_body, "t1");
  EXPECT_EQ(claimed.if_match, "\"x\", \"y\"");
  for (const char* none : {R"({"etag":null})", R"(["t1"])", R"({"b":{"etag":"inner"}})"}) {
    claimed = std::get<ClaimedTags>(claim(none));
    EXPECT_FALSE(claimed.in_body) << none;
    EXPECT_FALSE(claimed.if_match) << none;
  }
  for (const char* refused : {R"({"etag":"a","etag":"b"})", R"({"etag":["a"]})"}) {
    auto r = claim(refused);
    ASSERT_TRUE(std::holds_alternative<nusk_ws_server::http::HttpReply>(r)) << refused;
    EXPECT_EQ(std::get<nusk_ws_server::http::HttpReply>(r).status, 422) << refused;
  }
}

}  // namespace
}  // namespace nusk_test_library_api
