#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "core/json/json.hpp"
#include "core/song_settings.hpp"
#include "core/songs.hpp"

namespace songs = nusk_core::songs;

namespace {

template <class Range>
bool lists(const Range& names, std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

// Every key a song file holds is a setting of the settings table or one of the fields named as
// left out of it, never both and never neither: a field added to Song (and so to its file) that
// no copy between a song and the running settings knows of fails here. The names of the table
// and of the left-out list are keys of the file, so none of them is stale.
TEST(SongSettingsTable, EveryKeyOfAWrittenSongIsASettingOrLeftOutByName) {
  auto text = songs::song_to_json(songs::Song{});
  ASSERT_TRUE(text.ok()) << text.error().message;
  auto value = nusk_core::json::parse_value(*text);
  ASSERT_TRUE(value.ok()) << value.error().message;

  std::set<std::string> rows;
  for (const auto& rule : songs::song_setting_rules()) rows.emplace(rule.key);
  const auto left_out = songs::song_fields_not_settings();

  std::set<std::string> written;
  for (const auto& member : value->as_object()) {
    written.insert(member.key);
    const bool in_table = rows.count(member.key) != 0;
    const bool named_out = lists(left_out, member.key);
    EXPECT_TRUE(in_table || named_out) << member.key << ": neither in the settings table nor left out by name";
    EXPECT_FALSE(in_table && named_out) << member.key << ": both in the settings table and left out";
  }
  for (const auto& key : rows) EXPECT_TRUE(written.count(key)) << key << ": a table row that is no key of a song";
  for (const auto name : left_out)
    EXPECT_TRUE(written.count(std::string(name))) << name << ": left out, but no key of a song";
  EXPECT_EQ(rows.size(), songs::song_setting_rules().size()) << "a setting with two rows";
}
