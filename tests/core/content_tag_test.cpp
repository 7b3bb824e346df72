// Content tags and records handed out with one: the tag follows the content (and its owner) and
// nothing else, the tagged JSON carries it as its last member and reads it back, and a record read
// from a tagged text is the record alone.
#include <gtest/gtest.h>

#include "core/content_tag.hpp"
#include "core/json/json.hpp"
#include "core/setlists.hpp"
#include "core/types.hpp"

namespace {

using nusk_core::content_tag;
using nusk_core::Tagged;
using nusk_core::songs::Setlist;
using nusk_core::types::ServerConfig;
namespace json = nusk_core::json;

constexpr const char* kGig = R"({"name":"Gig","song_ids":["a","b"],"active_song_id":"b"})";

TEST(ContentTag, FollowsKindOwnerAndContentAndIsTheSameInEveryRun) {
  // Fixed by its derivation, so a copy read before a restart still matches after it.
  EXPECT_EQ(content_tag("setlist", "", kGig), "52f3b63213fce8d322a20171506912e4");
  const std::string base = content_tag("settings", "song-a", kGig);
  EXPECT_EQ(base.size(), 32u);
  EXPECT_EQ(base, content_tag("settings", "song-a", kGig));
  EXPECT_NE(base, content_tag("setlist", "song-a", kGig));
  EXPECT_NE(base, content_tag("settings", "song-b", kGig));
  EXPECT_NE(base, content_tag("settings", "", kGig));
  EXPECT_NE(base, content_tag("settings", "song-a", R"({"name":"Gig","song_ids":["b","a"],"active_song_id":"b"})"));
  // The parts cannot slide into each other.
  EXPECT_NE(content_tag("settings", "ab", "c"), content_tag("settings", "a", "bc"));
}

TEST(ContentTag, TaggedRecordsCarryTheTagLastAndReadItBack) {
  const Setlist gig{"Gig", {"a", "b"}, "b"};
  const std::string text = json::to_string(Tagged<Setlist>{gig, "0f"});
  EXPECT_EQ(text, R"({"name":"Gig","song_ids":["a","b"],"active_song_id":"b","etag":"0f"})");
  // Without a tag, the record's own form.
  EXPECT_EQ(json::to_string(Tagged<Setlist>{gig, ""}), kGig);
  // The files' indented form takes the same member.
  EXPECT_NE(json::to_string_indented(Tagged<Setlist>{gig, "0f"}).find("\n  \"etag\": \"0f\"\n}"), std::string::npos);

  auto back = json::parse<Tagged<Setlist>>(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, (Tagged<Setlist>{gig, "0f"}));
  // A record's own reader passes the tag over: a copy sent back reads as the record alone.
  auto plain = json::parse<Setlist>(text);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, gig);

  // A tag that is no text is no tag; an array form carries none; a bad record fails as it would.
  back = json::parse<Tagged<Setlist>>(R"({"name":"Gig","song_ids":[],"etag":7})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->tag, "");
  back = json::parse<Tagged<Setlist>>(R"(["Gig",["a"],null])");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->record, (Setlist{"Gig", {"a"}, std::nullopt}));
  EXPECT_FALSE(json::parse<Tagged<Setlist>>(R"({"name":"Gig","etag":"0f"})").ok());

  const ServerConfig cfg = ServerConfig::default_config();
  const std::string cfg_text = json::to_string(Tagged<ServerConfig>{cfg, "ab"});
  EXPECT_EQ(cfg_text, json::to_string(cfg).insert(json::to_string(cfg).size() - 1, R"(,"etag":"ab")"));
  auto cfg_back = json::parse<ServerConfig>(cfg_text);
  ASSERT_TRUE(cfg_back.ok());
  EXPECT_EQ(json::to_string(*cfg_back), json::to_string(cfg));
}

}  // namespace
