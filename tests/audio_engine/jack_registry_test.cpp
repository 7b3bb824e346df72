// JACK's registry holds 8 servers and keeps the entry of one killed without shutting down: the
// test servers clear such entries of their own names, so repeated runs never fill it.
#include <gtest/gtest.h>

#include <algorithm>

#include "jack_server.hpp"

namespace {

bool registered(const std::string& name) {
  const auto names = nusk_test::jack_registry_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(JackRegistry, AKilledServerOfOursLeavesNoEntryAndARunningOneKeepsIt) {
  nusk_test::JackDummyServer killed("nusk-registry-killed-", nusk_test::jack_server_answers);
  if (!killed.skip_reason().empty()) NUSK_SKIP_WITHOUT_JACK(killed.skip_reason());
  ASSERT_TRUE(registered(killed.name()));
  ::kill(killed.pid(), SIGKILL);
  killed.terminate();  // reaps it; a server that did not shut down keeps its entry
  EXPECT_TRUE(registered(killed.name()));
  EXPECT_EQ(nusk_test::clear_stale_jack_servers("nusk-registry-"), 1);
  EXPECT_FALSE(registered(killed.name()));
  nusk_test::remove_jack_leftovers(killed.name());

  // A server of the same prefix that runs keeps its entry.
  ASSERT_TRUE(killed.start()) << killed.skip_reason();
  EXPECT_EQ(nusk_test::clear_stale_jack_servers("nusk-registry-"), 0);
  EXPECT_TRUE(registered(killed.name()));
}

}  // namespace
