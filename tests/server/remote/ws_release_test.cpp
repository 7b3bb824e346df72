// What a WebSocket connection holds and gives back, on a large mix (64 channels × 32 buses, a
// MixerState of about 140 KB): a connection that ends, however it ends, gives back its place
// among its address's connections and every byte it was charged; what is made for one device (the
// initial state, query replies, the resend after a lag) is charged to the memory budget until it
// is written, and one that does not fit closes the connection with 1013.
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
      if (nusk_test::eventually([&] { return place_free(ip); }, 200ms)) return true;
    }
    return false;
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

// What is made for another device alone is charged until it is written: a reply held for a device
// that does not read counts, broadcasts (one text for everyone) do not, and a reply or an initial
// state that does not fit closes its connection with 1013. This computer is never counted.
TEST_F(WsRelease, RepliesMadeForAnotherDeviceAreChargedUntilWritten) {
  send_buffer_ = 4096;
  const size_t mix_size = mix_text().size();
  limit_remote(64, mix_size + mix_size / 2);
  Client& engineer = connect_admitted();
  Client& reader = connect_admitted(nullptr, "/ws", "10.0.0.6");
  ASSERT_EQ(engineer.read(), text_of(SM{SM::ClientCount{2}}));
  Client& stalled = connect("/ws", "10.0.0.5", kSmallReceiveBuffer);
  ASSERT_EQ(stalled.read_until(R"({"type":"ClientCount")").back(), text_of(SM{SM::ClientCount{3}}));
  for (Client* c : {&engineer, &reader}) ASSERT_EQ(c->read(), text_of(SM{SM::ClientCount{3}}));

  // The stalled device's reply is held for it.
  stalled.send(R"({"type":"GetState"})");
  ASSERT_TRUE(eventually([&] { return remote_limits_->memory_held() >= mix_size; }))
      << remote_limits_->memory_held();
  // Broadcasts as large are not charged to it: nobody is closed.
  const std::string big(mix_size / 2, 'b');
  for (int i = 0; i < 3; ++i) {
    state()->broadcast(SM{SM::Error{big + std::to_string(i)}});
    for (Client* c : {&engineer, &reader}) ASSERT_EQ(c->read(), text_of(SM{SM::Error{big + std::to_string(i)}}));
  }
  // The other device's reply does not fit beside the held one: closed, try again later.
  reader.send(R"({"type":"GetState"})");
  EXPECT_EQ(reader.read_until("<closed>").back(), "<closed>");
  EXPECT_EQ(reader.close_code(), 1013);
  EXPECT_EQ(engineer.read(), text_of(SM{SM::ClientCount{2}}));
  engineer.send(R"({"type":"GetState"})");
  EXPECT_EQ(engineer.read(), mix_text());

  // The stalled device reads at last: its reply, the broadcasts; everything is given back but the
  // room of its idle read.
  EXPECT_EQ(stalled.read(), mix_text());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stalled.read(), text_of(SM{SM::Error{big + std::to_string(i)}}));
  EXPECT_TRUE(eventually([&] { return remote_limits_->memory_held() <= 512; })) << remote_limits_->memory_held();

  // An initial state that does not fit: closed before anything is sent.
  limit_remote(64, mix_size / 2);
  Client& late = connect("/ws", "10.0.0.7");
  EXPECT_EQ(late.read(), "<closed>");
  EXPECT_EQ(late.close_code(), 1013);
  connect_admitted(nullptr, "/ws");  // this computer is admitted all the same
}

}  // namespace
