// A shutdown seen by one client of ours reaches every client made for that server, and only those:
// a late callback of an old client leaves the clients made for the next server alone.
#include <gtest/gtest.h>

#include "platform/jack/kept_clients.hpp"

namespace {

namespace pjack = nusk_platform::jack;

TEST(ClientLives, AShutdownReachesTheClientsOfThatServerOnly) {
  pjack::ClientLife first, second;
  pjack::server_shut_down(first);
  EXPECT_TRUE(first.server_gone());
  EXPECT_TRUE(second.server_gone()) << "a client whose own callback never ran was not told";

  pjack::ClientLife next;  // made for the server started again
  pjack::server_shut_down(second);  // that client's callback, late
  EXPECT_FALSE(next.server_gone());

  pjack::server_shut_down(next);
  EXPECT_TRUE(next.server_gone());
}

}  // namespace
