// The decoded-audio cache's budget: accounting in bytes of samples, least-recently-used eviction,
// the active song's protected files, and re-written files replacing their entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "show/decode_cache.hpp"

namespace {

using nusk_ws_server::CachedAudio;
using nusk_ws_server::DecodeCache;
using nusk_ws_server::DecodeKey;

// `bytes` of samples, split over two sides when stereo.
CachedAudio audio(size_t bytes, bool stereo = false) {
  // The division by sizeof(float) (4) drops remainders, so the sizes used here are whole frames:
  // 1000 bytes give 250 mono frames, or 125 on each side in stereo, and both count as 1000.
  const size_t frames = bytes / sizeof(float) / (stereo ? 2 : 1);
  CachedAudio a;
  a.stereo = stereo;
  a.left = std::make_shared<const std::vector<float>>(frames, 0.5f);
  a.right = std::make_shared<const std::vector<float>>(stereo ? frames : 0, 0.25f);
  return a;
}

// Two keys of one name differ only in version, which stands for the same file written again.
DecodeKey key(const std::string& name, int64_t version = 1) { return {"/songs/" + name, 48000, 1000, version}; }

// Looks names up at version 1 only, so an entry held under another version is not listed. The
// result follows the order of `names`, not the order of use.
std::vector<std::string> held(const DecodeCache& cache, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (cache.find(key(n))) out.push_back(n);
  return out;
}

const std::vector<std::string> kNames = {"a", "b", "c", "d", "x"};

TEST(DecodeCache, EvictsTheLeastRecentlyUsedEntriesToStayWithinTheBudget) {
  DecodeCache cache(3000);
  EXPECT_TRUE(cache.insert(key("a"), audio(1000)));
  EXPECT_TRUE(cache.insert(key("b"), audio(1000, true)));
  EXPECT_TRUE(cache.insert(key("c"), audio(1000)));
  EXPECT_EQ(cache.bytes(), 3000u);
  // The order of use becomes b, c, a, so the insert of d drops b although a went in first.
  cache.touch(key("a"));
  EXPECT_TRUE(cache.insert(key("d"), audio(1000)));
  EXPECT_EQ(held(cache, kNames), (std::vector<std::string>{"a", "c", "d"})) << "b was used least recently";
  EXPECT_EQ(cache.bytes(), 3000u);

  // Room for 2000 within 3000 leaves at most 1000 held: c and then a go, and d stays.
  EXPECT_TRUE(cache.make_room(2000));
  EXPECT_EQ(held(cache, kNames), std::vector<std::string>{"d"});
  EXPECT_EQ(cache.bytes(), 1000u);

  // 3004 bytes are 751 floats, the smallest whole number of samples over the budget.
  EXPECT_FALSE(cache.insert(key("x"), audio(3004))) << "larger than the whole budget";
  EXPECT_EQ(held(cache, kNames), std::vector<std::string>{}) << "room was made for it all the same";
  EXPECT_EQ(cache.bytes(), 0u);
  EXPECT_FALSE(cache.make_room(3001));
  EXPECT_TRUE(cache.make_room(3000));
}

TEST(DecodeCache, TheActiveSongsFilesAreNeverEvicted) {
  DecodeCache cache(2000);
  // Protection is set by key before anything is inserted, so it also covers files that are not in
  // the cache yet.
  cache.protect({key("a"), key("b"), key("x")});
  EXPECT_TRUE(cache.is_protected(key("a", 7))) << "by path and rate, whatever the version";
  EXPECT_TRUE(cache.insert(key("a"), audio(1000)));
  EXPECT_TRUE(cache.insert(key("b"), audio(1000)));
  // a and b fill the budget and both are protected, so nothing can go to make room for c.
  EXPECT_FALSE(cache.insert(key("c"), audio(1000)));
  // An active file larger than the budget is kept: the engine holds its samples anyway.
  EXPECT_TRUE(cache.insert(key("x"), audio(3000)));
  EXPECT_EQ(held(cache, kNames), (std::vector<std::string>{"a", "b", "x"}));
  EXPECT_EQ(cache.bytes(), 5000u);
  EXPECT_EQ(cache.protected_bytes(), 5000u);
  // Even a request for no room fails while the 5000 protected bytes exceed the budget of 2000.
  EXPECT_FALSE(cache.make_room(0));

  // Another song becomes active: the former one's entries go, oldest first, down to the budget.
  cache.protect({key("c"), key("b")});
  EXPECT_EQ(held(cache, kNames), std::vector<std::string>{"b"});
  EXPECT_EQ(cache.protected_bytes(), 1000u);
  EXPECT_TRUE(cache.insert(key("c"), audio(1000)));
  EXPECT_EQ(cache.bytes(), 2000u);
}

TEST(DecodeCache, ARewrittenFileReplacesItsEntryAndItsBytes) {
  DecodeCache cache(10000);
  const CachedAudio first = audio(1000);
  EXPECT_TRUE(cache.insert(key("a"), first));
  EXPECT_TRUE(cache.insert(key("a"), audio(1000)));
  // Both inserts carry equal sample values, so only comparing the pointers shows which buffer was
  // kept.
  EXPECT_EQ(cache.find(key("a"))->left, first.left) << "the same version is not replaced";
  EXPECT_TRUE(cache.insert(key("a", 2), audio(4000, true)));
  EXPECT_EQ(cache.find(key("a")), nullptr);
  ASSERT_NE(cache.find(key("a", 2)), nullptr);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.bytes(), 4000u);
}

}  // namespace
