// What the server keeps per remote address: the wait after an access request that was not
// approved (first wait, doubling, the longest, starting afresh after a quiet spell) and the log's
// count of connections (the first few written, then one summary a minute).
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "server/remote/peers.hpp"

namespace {

namespace ws = nusk_ws_server;
using namespace std::chrono_literals;
using Clock = ws::kit::Clock;

TEST(KnockCooldowns, WaitsDoubleOnRepeatsUpToTheLongestAndStartAfreshAfterAQuietSpell) {
  ws::KnockCooldowns c;
  const Clock::time_point t0{};
  const std::string a = "10.0.0.7";
  EXPECT_EQ(c.remaining(a, t0), 0s);

  struct Step {
    Clock::duration at;     // when the request ends (from t0)
    Clock::duration waits;  // how long the address then waits
  };
  // Each request ends just after the address was allowed again.
  const Step steps[] = {{0s, 10s}, {10s, 20s}, {30s, 40s}, {70s, 80s}, {150s, 160s}, {310s, 300s}, {610s, 300s}};
  for (const auto& s : steps) {
    c.start(a, t0 + s.at);
    EXPECT_EQ(c.remaining(a, t0 + s.at), s.waits) << s.at.count();
    EXPECT_EQ(c.remaining(a, t0 + s.at + s.waits), 0s) << s.at.count();
  }
  // Requests ended while it waits (several rejected at once) do not lengthen the wait.
  c.start(a, t0 + 1210s);  // 300 s after the last wait ended (at 910 s): afresh
  c.start(a, t0 + 1211s);
  c.start(a, t0 + 1215s);
  EXPECT_EQ(c.remaining(a, t0 + 1210s), 10s);
  // Another address is not affected.
  EXPECT_EQ(c.remaining("10.0.0.8", t0 + 1210s), 0s);
}

TEST(PeerLog, TheFirstFiveConnectionsAMinuteAreWrittenThenOneSummary) {
  ws::kit::ManualClock clock;
  auto log = std::make_shared<ws::PeerLog>(clock);
  nusk_core::LogCapture cap;
  int written = 0;
  for (int i = 0; i < 1239; ++i) written += log->admit("10.0.0.7") ? 1 : 0;
  EXPECT_EQ(written, 5);
  EXPECT_TRUE(log->admit("10.0.0.8"));  // each address on its own
  EXPECT_TRUE(cap.entries().empty());
  clock.advance(ws::kPeerLogWindow);
  EXPECT_EQ(cap.entries(), (std::vector<std::string>{
                               " INFO nusk_ws_server::handlers: [WS] 1,234 more connections from 10.0.0.7 in the last 60 s"}));
  // The next minute starts afresh.
  EXPECT_TRUE(log->admit("10.0.0.7"));
  EXPECT_EQ(ws::group_thousands(0), "0");
  EXPECT_EQ(ws::group_thousands(999), "999");
  EXPECT_EQ(ws::group_thousands(1000), "1,000");
  EXPECT_EQ(ws::group_thousands(12345678), "12,345,678");
}

}  // namespace
