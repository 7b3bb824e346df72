// What a WebSocket connection holds and gives back, on a large mix (64 channels × 32 buses, a
// MixerState of about 140 KB): a connection that ends, however it ends, gives back its place
// among its address's connections and every byte it was charged.
#include <gtest/gtest.h>

#include "ws_support.hpp"

namespace {

using namespace nusk_test_ws;
using namespace std::chrono_literals;
using SM = ServerMessage;

constexpr uint64_t kMiB = 1024 * 1024;
// A phone's receive buffer on a fading radio: what it does not read soon fills it.
constexpr int kSmallReceiveBuffer = 4096;

class WsRelease : public WsFixture {
 protected:
  nusk_core::audio_types::MixerState mix() override {
    nusk_core::audio_types::MixerState m;
    for (uint64_t c = 0; c < 64; ++c) {
      nusk_core::audio_types::ChannelState ch;
      ch.id = c;
      ch.name = "Channel " + std::to_string(c);
      for (uint64_t b = 0; b < 32; ++b) ch.sends.push_back({b, 0.75f, -0.25f, false, false});
      m.channels.push_back(ch);
    }
    for (uint64_t b = 0; b < 32; ++b) m.buses.push_back({b, "Bus " + std::to_string(b), 1.0f, false});
    return m;
  }

  std::string mix_text() { return nusk_ws_server::protocol::mixer_state_message_text(mix().channels, mix().buses); }

  // Whether `ip` may open another connection now (the place is given back at once).
  bool place_free(const std::string& ip) { return remote_limits_->admit(ip).has_value(); }

  // Moves the clock on by a send deadline at a time until `ip` has a free place again.
  bool deadline_frees_a_place(const std::string& ip) {
    for (int i = 0; i < 20; ++i) {
      clock_.advance(nusk_ws_server::kWsSendDeadline);
      if (eventually_within(200ms, [&] { return place_free(ip); })) return true;
    }
    return false;
  }

  template <class P>
  static bool eventually_within(std::chrono::milliseconds bound, P pred) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }
};

// A device that asks for the state twice and stops reading is closed by the send deadline,
// whether it stalls its initial state or a reply: its place and every byte it held are given back
// (though the client still holds its end), and the connection's tasks end.
TEST_F(WsRelease, AStalledReaderWithQueriesQueuedGivesBackItsPlaceAndItsCharges) {
  send_buffer_ = 4096;
  limit_remote(1, 64 * kMiB);
  for (const bool read_initial_state : {false, true}) {
    SCOPED_TRACE(read_initial_state ? "stalls a reply" : "stalls its initial state");
    Client& phone = connect("/ws", "10.0.0.5", kSmallReceiveBuffer);
    if (read_initial_state) {
      ASSERT_EQ(phone.read(), mix_text());
      ASSERT_EQ(phone.read_until(R"({"type":"ClientCount")").back(), text_of(SM{SM::ClientCount{1}}));
    }
    ASSERT_TRUE(eventually([&] { return !place_free("10.0.0.5"); }));
    for (int i = 0; i < 2; ++i) phone.send(R"({"type":"GetState"})");
    ASSERT_TRUE(deadline_frees_a_place("10.0.0.5"));
    EXPECT_TRUE(eventually([&] { return remote_limits_->memory_held() == 0; })) << remote_limits_->memory_held();
    EXPECT_TRUE(eventually([&] { return connections()->client_count.load() == 0; }));
    EXPECT_TRUE(eventually([&] { return state().use_count() == state_holders_; })) << state().use_count();
    EXPECT_TRUE(eventually([&] { return connections().use_count() == 1; })) << connections().use_count();
  }
}

}  // namespace
