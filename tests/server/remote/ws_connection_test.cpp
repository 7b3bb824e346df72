// The WebSocket side over loopback: initial state, client count, invalid messages, the admission
// gate with approval, rejection, time-out and departure on a manual clock, tokens, the dispatch's
// clamps, seek, count-in and panic, scope refusals, the pending cap, and a client that stops
// reading.
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "core/log.hpp"
#include "server/api/config.hpp"
#include "server/remote/admission.hpp"
#include "show/handed_out.hpp"
#include "ws_support.hpp"

namespace {

using namespace nusk_test_ws;
using namespace std::chrono_literals;
using nusk_audio_engine::stream::ControlMessage;
using nusk_ws_server::auth::ClientScope;
using SM = ServerMessage;
using CM = ControlMessage;

std::string mixer_text(const nusk_core::audio_types::MixerState& m) {
  return nusk_ws_server::protocol::mixer_state_message_text(m.channels, m.buses);
}

std::vector<std::string> handler_lines(const nusk_core::LogCapture& cap) {
  std::vector<std::string> out;
  for (auto& e : cap.entries())
    if (e.find(" nusk_ws_server::handlers: ") != std::string::npos) out.push_back(e.substr(e.find(": ") + 2));
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The connection id of an AccessRequest text.
std::string request_id(const std::string& text) {
  auto m = nusk_ws_server::protocol::parse_server_message(text);
  const auto* r = m.ok() ? std::get_if<SM::AccessRequest>(&m->v) : nullptr;
  return r ? r->connection_id : "<not an AccessRequest: " + text + ">";
}

class WsConnection : public WsFixture {};

TEST_F(WsConnection, LocalClientGetsTheInitialStateThenItsCount) {
  nusk_core::LogCapture cap;
  std::vector<std::string> frames;
  connect_admitted(&frames);
  EXPECT_EQ(frames, (std::vector<std::string>{
                        mixer_text(mix()),
                        text_of(SM{SM::SetlistLoaded{"My Setlist"}}),
                        text_of(SM{SM::TransportStateChanged{false}}),
                        text_of(SM{SM::RecordingStateChanged{false}}),
                        text_of(SM{SM::ClientCount{1}}),
                    }));
  EXPECT_TRUE(contains(handler_lines(cap), "WebSocket client connected (localhost=true)"));
}

TEST_F(WsConnection, InitialStateWithPositionPanicRegionsAndPendingList) {
  // 3.0 s into a 10 s song at 48000 Hz, manual 120 bpm in 4/4: bar 2, beat 3.
  state()->engine.lock_blocking()->song_length_frames = 480000;
  (state()->engine.lock_blocking()->playback)->position.store(144000);
  state()->config.write_blocking()->tempo_source =
      nusk_core::types::TempoSource{nusk_core::types::TempoManual{120.0, 4, 4}};
  state()->panic_active = true;
  nusk_core::regions::Region region;
  region.name = "Verse";
  region.start_secs = 1.0;
  region.end_secs = 2.0;
  *state()->regions.write_blocking() = {region};
  {
    auto [tx1, rx1] = nusk_ws_server::kit::oneshot<bool>();
    auto [tx2, rx2] = nusk_ws_server::kit::oneshot<bool>();
    auto p = connections()->pending_connections.write_blocking();
    p->emplace("a", nusk_ws_server::PendingConnection{"musician", 1, "Singer IEM", std::move(tx1), "10.0.0.2"});
    p->emplace("b", nusk_ws_server::PendingConnection{"stage", std::nullopt, std::nullopt, std::move(tx2), "10.0.0.3"});
  }

  SM::TransportPosition tp;
  tp.position_secs = 3.0;
  tp.duration_secs = 10.0;
  tp.bar = 2;
  tp.beat = 3;
  tp.time_sig_num = 4;
  tp.time_sig_den = 4;
  tp.bpm = 120.0;
  std::vector<std::string> common = {
      mixer_text(mix()),
      text_of(SM{SM::SetlistLoaded{"My Setlist"}}),
      text_of(SM{tp}),
      text_of(SM{SM::TransportStateChanged{false}}),
      text_of(SM{SM::RecordingStateChanged{false}}),
      text_of(SM{SM::PanicStateChanged{true}}),
      text_of(SM{SM::RegionsLoaded{{region}}}),
  };

  // Another device (access control off): no waiting connections shown.
  std::vector<std::string> remote;
  connect_admitted(&remote, "/ws", "192.168.1.20");
  auto expected_remote = common;
  expected_remote.push_back(text_of(SM{SM::ClientCount{1}}));
  EXPECT_EQ(remote, expected_remote);

  // This computer: one PendingConnections with both entries.
  std::vector<std::string> local;
  connect_admitted(&local);
  auto expected_local = common;
  expected_local.push_back(text_of(SM{SM::PendingConnections{
      {{"a", "musician", 1, "Singer IEM"}, {"b", "stage", std::nullopt, std::nullopt}}}}));
  expected_local.push_back(text_of(SM{SM::ClientCount{2}}));
  EXPECT_EQ(local, expected_local);
}

TEST_F(WsConnection, ClientCountWithTwoClientsThenOne) {
  nusk_core::LogCapture cap;
  Client& a = connect_admitted();
  {
    Client& b = connect_admitted();
    EXPECT_EQ(a.read(), text_of(SM{SM::ClientCount{2}}));
    b.close();
  }
  EXPECT_EQ(a.read(), text_of(SM{SM::ClientCount{1}}));
  EXPECT_EQ(connections()->client_count.load(), 1u);
  EXPECT_TRUE(eventually([&] { return contains(handler_lines(cap), "WebSocket client disconnected"); }));
}

TEST_F(WsConnection, InvalidMessageIsAnsweredWithErrorAndTheConnectionStays) {
  nusk_core::LogCapture cap;
  Client& c = connect_admitted();
  c.send(R"({"type":"GetState"} x)");
  const std::string reply = c.read();
  EXPECT_EQ(reply.rfind(R"({"type":"Error","message":"Invalid message: trailing characters)", 0), 0u) << reply;
  EXPECT_TRUE(eventually([&] {
    for (auto& l : handler_lines(cap))
      if (l.rfind("Invalid client message: trailing characters", 0) == 0) return true;
    return false;
  }));
  // Control characters of client text are escaped in the log line.
  c.send(R"({"type":"Bad\u0001"})");
  EXPECT_EQ(c.read().rfind(R"({"type":"Error")", 0), 0u);
  EXPECT_TRUE(eventually([&] {
    for (auto& l : handler_lines(cap))
      if (l.find("Bad\\u{1}") != std::string::npos) return true;
    return false;
  }));
  c.send(R"({"type":"GetState"})");
  EXPECT_EQ(c.read(), mixer_text(mix()));
}

TEST_F(WsConnection, InvalidMessagesAreCutAndLoggedAtMostFiveTimesAMinute) {
  nusk_core::LogCapture cap;
  Client& c = connect_admitted();
  auto invalid_lines = [&] {
    std::vector<std::string> out;
    for (auto& l : handler_lines(cap))
      if (l.rfind("Invalid client message: ", 0) == 0 || l.rfind("[WS] ", 0) == 0) out.push_back(l);
    return out;
  };
  const std::string big = R"({"type":")" + std::string(1000000, 'x') + "\"}";  // just under 1 MiB
  for (int i = 0; i < 12; ++i) {
    c.send(i == 0 ? big : R"({"type":"Bad"})");
    EXPECT_EQ(c.read().rfind(R"({"type":"Error","message":"Invalid message: )", 0), 0u) << i;  // each answered
  }
  auto lines = invalid_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_LE(lines[0].size(), std::string("Invalid client message: ").size() + 200 + 3);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 3), "\u2026");
  // After the minute: the count of those held back, then the next one. (The clock moves only
  // once no send is in flight, whose deadline it would pass.)
  ASSERT_TRUE(eventually([&] { return clock_.pending() == 0; }));
  clock_.advance(nusk_ws_server::kWarnWindow + 1s);
  c.send(R"({"type":"Bad"})");
  c.read();
  lines = invalid_lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "[WS] 7 further warnings of this connection were not logged");
  EXPECT_EQ(lines[6].rfind("Invalid client message: unknown variant `Bad`", 0), 0u) << lines[6];
}

// What another device's unfinished messages hold counts against the memory budget: a device whose
// message would pass it is closed (1013, try again later); this computer's messages are never
// counted.
TEST_F(WsConnection, AnotherDevicesUnfinishedMessagesCountAgainstTheMemoryBudget) {
  // The buffer of a message being read doubles as it fills: 150 KiB hold 256 KiB.
  limit_remote(64, 300 * 1024);
  Client& engineer = connect_admitted();
  Client& a = connect_admitted(nullptr, "/ws", "10.0.0.5");
  Client& b = connect_admitted(nullptr, "/ws", "10.0.0.6");
  const std::string half = R"({"type":")" + std::string(150 * 1024, 'x');
  a.send_piece(half, false);
  ASSERT_TRUE(eventually([&] { return remote_limits_->memory_held() >= half.size(); }))
      << remote_limits_->memory_held();
  b.send_piece(half, false);
  EXPECT_EQ(b.read_until("<closed>").back(), "<closed>");
  EXPECT_EQ(b.close_code(), 1013);
  // This computer sends the same, whole, and is answered.
  engineer.send(half + "\"}");
  EXPECT_EQ(engineer.read_until(R"({"type":"Error")").back().rfind(R"({"type":"Error","message":"Invalid message: )", 0), 0u);
  // The first device ends its message: answered, and its bytes given back.
  a.send_piece("\"}", true);
  EXPECT_EQ(a.read_until(R"({"type":"Error")").back().rfind(R"({"type":"Error","message":"Invalid message: )", 0), 0u);
  EXPECT_TRUE(eventually([&] { return remote_limits_->memory_held() <= nusk_ws_server::kWsReadPiece; }));
}

// Another device's finished messages stay charged until the dispatch is done with them: the one
// being handled, the one waiting in the one-message slot and the one waiting for the slot. A device
// whose next message does not fit is closed (1013) while this computer is still answered; once
// the dispatch goes on, every byte is given back. (The dispatch waits here on the mixer's lock, as
// it would on a client that does not read its replies.)
TEST_F(WsConnection, AnotherDevicesFinishedMessagesStayChargedUntilTheDispatchIsDone) {
  limit_remote(64, 1024 * 1024);
  Client& engineer = connect_admitted();
  Client& a = connect_admitted(nullptr, "/ws", "10.0.0.5");
  Client& b = connect_admitted(nullptr, "/ws", "10.0.0.6");
  // A GetState with a pad the reader ignores.
  const std::string big = R"({"type":"GetState","pad":")" + std::string(200 * 1024, 'x') + "\"}";
  {
    auto mix = state()->mixer_state.write_blocking();  // each GetState waits for the mixer
    for (int i = 0; i < 3; ++i) a.send(big);
    ASSERT_TRUE(eventually([&] { return remote_limits_->memory_held() >= 3 * big.size(); }))
        << remote_limits_->memory_held();
    // Another device's first message still fits beside them; its second does not.
    b.send(big);
    ASSERT_TRUE(eventually([&] { return remote_limits_->memory_held() >= 4 * big.size(); }));
    b.send(big);
    EXPECT_EQ(b.read_until("<closed>").back(), "<closed>");
    EXPECT_EQ(b.close_code(), 1013);
    EXPECT_GE(remote_limits_->memory_held(), 3 * big.size());
    EXPECT_LE(remote_limits_->memory_held(), 1024u * 1024u);
    // This computer is never counted: its message is read and answered meanwhile.
    engineer.send(R"({"type":"Bad","pad":")" + std::string(200 * 1024, 'x') + "\"}");
    EXPECT_EQ(engineer.read_until(R"({"type":"Error")").back().rfind(R"({"type":"Error","message":"Invalid message: )", 0), 0u);
  }
  // The dispatch goes on: the first device is answered three times and everything is given back
  // but the small room of its idle read.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.read_until(R"({"type":"MixerState")").back(), mixer_text(mix())) << i;
  EXPECT_TRUE(eventually([&] { return remote_limits_->memory_held() <= 512; })) << remote_limits_->memory_held();
}

// The refusal of an invalid message repeats what the message said, so it is held under the
// message's charge until it is sent: a refusal that does not fit closes the device (1013), while
// this computer gets the same refusal.
TEST_F(WsConnection, ARefusalThatRepeatsAnotherDevicesMessageIsCharged) {
  limit_remote(64, 300 * 1024);
  Client& engineer = connect_admitted();
  Client& a = connect_admitted(nullptr, "/ws", "10.0.0.5");
  // Every quote in the value comes back escaped twice: the refusal is twice the message.
  std::string quotes;
  for (int i = 0; i < 100 * 1024; ++i) quotes += "\\\"";
  const std::string msg = R"({"type":"SetMute","channel_id":")" + quotes + R"(","mute":true})";
  engineer.send(msg);
  const std::string refusal = engineer.read_until(R"({"type":"Error")").back();
  ASSERT_EQ(refusal.rfind(R"({"type":"Error","message":"Invalid message: invalid type: string)", 0), 0u)
      << refusal.substr(0, 100);
  ASSERT_GT(refusal.size(), 300u * 1024u);
  a.send(msg);
  EXPECT_EQ(a.read_until("<closed>").back(), "<closed>");
  EXPECT_EQ(a.close_code(), 1013);
  EXPECT_TRUE(eventually([&] { return remote_limits_->memory_held() == 0; })) << remote_limits_->memory_held();
}

// ---- the admission gate ----------------------------------------------------------------------

class WsGate : public WsFixture {
 protected:
  nusk_core::types::ServerConfig config() override {
    auto cfg = WsFixture::config();
    cfg.access_control = true;
    return cfg;
  }
  // Waits until the only timer on the clock is a gate's (no send in flight).
  bool gate_waiting(size_t entries = 1) {
    return eventually([&] {
      return connections()->pending_connections.read_blocking()->size() == entries && clock_.pending() == entries;
    });
  }
  // The log's minutes are counted on a clock of their own, apart from the gate's and the sends'.
  void count_log_minutes_by_hand() { connections()->peer_log = std::make_shared<nusk_ws_server::PeerLog>(log_clock_); }
  static std::string cooling(int secs) {
    return text_of(SM{SM::AccessDenied{fmt::format(fmt::runtime(nusk_ws_server::kCoolingDownReason), secs)}});
  }

  nusk_ws_server::kit::ManualClock log_clock_;
};

TEST_F(WsGate, RemoteClientWithoutScopeOrWithOverlongParametersIsTurnedAwayWithPolicyClose) {
  nusk_core::LogCapture cap;
  Client& engineer = connect_admitted();
  const std::string long_text(nusk_ws_server::kMaxConnectParamBytes + 1, 'z');
  const std::string too_long = text_of(SM{SM::AccessDenied{std::string(nusk_ws_server::kParamTooLongReason)}});
  struct Case {
    std::string target;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/ws", text_of(SM{SM::AuthRequired{}})},
      {"/ws?bus=1", text_of(SM{SM::AuthRequired{}})},
      {"/ws?scope=" + long_text, too_long},
      {"/ws?scope=musician&bus=" + long_text, too_long},
      {"/ws?token=abc&scope=" + long_text, too_long},
  };
  for (const auto& c : cases) {
    Client& client = connect(c.target, "10.0.0.9");
    EXPECT_EQ(client.read(), c.answer) << c.target;
    EXPECT_EQ(client.read(), "<closed>") << c.target;
    EXPECT_EQ(client.close_code(), 1008) << c.target;  // policy violation
  }
  EXPECT_EQ(connections()->client_count.load(), 1u);
  EXPECT_TRUE(connections()->pending_connections.read_blocking()->empty());
  // Nothing about them was announced or logged.
  engineer.send(R"({"type":"GetState"})");
  EXPECT_EQ(engineer.read(), mixer_text(mix()));
  for (const auto& l : cap.lines()) EXPECT_EQ(l.find("zzzz"), std::string::npos) << l;
  EXPECT_FALSE(contains(handler_lines(cap), "WebSocket client disconnected"));
}

TEST_F(WsGate, ApprovalGrantsAScopedTokenAndAdmits) {
  nusk_core::LogCapture cap;
  Client& engineer = connect_admitted();
  Client& remote = connect("/ws?scope=stage&bus=singer-iem", "10.0.0.5");
  EXPECT_EQ(remote.read(), text_of(SM{SM::AccessPending{}}));
  ASSERT_TRUE(gate_waiting());
  std::string id = connections()->pending_connections.read_blocking()->begin()->first;
  EXPECT_EQ(engineer.read(), text_of(SM{SM::AccessRequest{id, "stage", 1, "Singer IEM"}}));

  engineer.send(R"({"type":"ApproveAccess","connection_id":")" + id + "\"}");
  auto granted = nusk_ws_server::protocol::parse_server_message(remote.read());
  ASSERT_TRUE(granted.ok());
  const auto* g = std::get_if<SM::AccessGranted>(&granted->v);
  ASSERT_NE(g, nullptr);
  auto claims = std::get<nusk_ws_server::auth::TokenClaims>(state()->auth->validate_token(g->token));
  EXPECT_EQ(claims.id, id);
  EXPECT_EQ(claims.scope, ClientScope::Stage);
  EXPECT_EQ(claims.bus_id, std::optional<uint64_t>(1));
  EXPECT_EQ(remote.read(), mixer_text(mix()));
  auto lines = handler_lines(cap);
  EXPECT_TRUE(contains(lines, "[AUTH] Engineer approved connection " + id));
  EXPECT_TRUE(contains(lines, "[AUTH] Broadcasting AccessRequest for " + id + " (scope=stage, bus=Some(1), receivers=1)"));
  EXPECT_TRUE(eventually([&] {
    return contains(handler_lines(cap), "[AUTH] Connection " + id + " approved: scope=stage, bus=Some(1)");
  }));
  for (const auto& l : handler_lines(cap)) EXPECT_EQ(l.find(g->token), std::string::npos) << l;
}

// An approval is the engineer's: a knock approved while devices without rights fill their whole
// share of the memory budget still gets its token and its state, both sent from the band
// devices' part, which its approval moved it to.
TEST_F(WsGate, AnApprovalReachesAKnockWhoseShareOfTheBudgetIsFull) {
  limit_remote(64, 1024 * 1024);
  remote_limits_->tell_rights_apart(true);
  Client& engineer = connect_admitted();
  Client& remote = connect("/ws?scope=stage", "10.0.0.5");
  EXPECT_EQ(remote.read(), text_of(SM{SM::AccessPending{}}));
  ASSERT_TRUE(gate_waiting());
  const std::string id = connections()->pending_connections.read_blocking()->begin()->first;
  EXPECT_EQ(engineer.read().rfind(R"({"type":"AccessRequest")", 0), 0u);

  // The flood: what is left of the share of what has no accepted token, to the last byte.
  using nusk_ws_server::http::Standing;
  const uint64_t share = 1024 * 1024 / nusk_ws_server::http::kTokenlessShareDivisor;
  auto flood = std::make_shared<nusk_ws_server::http::PeerLimits>(remote_limits_, "10.0.0.9");
  nusk_ws_server::http::BudgetShare flood_bytes = flood->share();
  ASSERT_TRUE(flood_bytes.resize(share - remote_limits_->memory_held(Standing::Tokenless)));
  ASSERT_FALSE(flood->share().resize(1));

  engineer.send(R"({"type":"ApproveAccess","connection_id":")" + id + "\"}");
  const auto joined = remote.read_until(R"({"type":"ClientCount")");
  ASSERT_GE(joined.size(), 2u);
  EXPECT_EQ(joined[0].rfind(R"({"type":"AccessGranted")", 0), 0u) << joined[0];
  EXPECT_EQ(joined[1], mixer_text(mix()));
  remote.send(R"({"type":"GetState"})");
  EXPECT_EQ(remote.read(), mixer_text(mix()));
  EXPECT_EQ(remote_limits_->memory_held(Standing::Tokenless), flood_bytes.size());
}

TEST_F(WsGate, RejectionTimeOutAndDepartureDenyTheClient) {
  nusk_core::LogCapture cap;
  Client& engineer = connect_admitted();
  const std::string denied = text_of(SM{SM::AccessDenied{"Connection not approved. Try again later."}});

  // Rejected by the engineer.
  {
    Client& c = connect("/ws?scope=musician", "10.0.0.5");
    EXPECT_EQ(c.read(), text_of(SM{SM::AccessPending{}}));
    ASSERT_TRUE(gate_waiting());
    std::string id = connections()->pending_connections.read_blocking()->begin()->first;
    EXPECT_EQ(engineer.read(), text_of(SM{SM::AccessRequest{id, "musician", std::nullopt, std::nullopt}}));
    engineer.send(R"({"type":"RejectAccess","connection_id":")" + id + "\"}");
    EXPECT_EQ(c.read(), denied);
    EXPECT_EQ(c.read(), "<closed>");
    EXPECT_EQ(c.close_code(), 1008);
    EXPECT_TRUE(eventually([&] { return contains(handler_lines(cap), "[AUTH] Connection " + id + " rejected/timed out"); }));
  }
  // No decision within 300 s: denied, the entry goes, and the request is withdrawn.
  {
    Client& c = connect("/ws?scope=musician", "10.0.0.6");
    EXPECT_EQ(c.read(), text_of(SM{SM::AccessPending{}}));
    ASSERT_TRUE(gate_waiting());
    std::string id = connections()->pending_connections.read_blocking()->begin()->first;
    EXPECT_EQ(engineer.read(), text_of(SM{SM::AccessRequest{id, "musician", std::nullopt, std::nullopt}}));
    // Step the clock only while no send is in flight (the gate's timer is the only one).
    std::optional<std::string> got;
    for (int step = 0; step < 80 && !got; ++step) {
      ASSERT_TRUE(eventually([&] { return clock_.pending() == 1; }));
      clock_.advance(5s);
      got = c.try_read(step < 55 ? 1ms : 50ms);
      if (step < 55) {
        EXPECT_FALSE(got.has_value()) << "denied before 300 s";
      }
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, denied);
    EXPECT_EQ(c.read(), "<closed>");
    EXPECT_EQ(engineer.read(), text_of(SM{SM::AccessRequestCancelled{id}}));
    EXPECT_TRUE(connections()->pending_connections.read_blocking()->empty());
  }
  // The waiting client leaves.
  {
    Client& c = connect("/ws?scope=musician", "10.0.0.7");
    EXPECT_EQ(c.read(), text_of(SM{SM::AccessPending{}}));
    ASSERT_TRUE(gate_waiting());
    std::string id = connections()->pending_connections.read_blocking()->begin()->first;
    EXPECT_EQ(engineer.read(), text_of(SM{SM::AccessRequest{id, "musician", std::nullopt, std::nullopt}}));
    c.close();
    EXPECT_EQ(engineer.read(), text_of(SM{SM::AccessRequestCancelled{id}}));
    EXPECT_TRUE(eventually([&] { return contains(handler_lines(cap), "[AUTH] Client disconnected while pending: " + id); }));
    EXPECT_TRUE(connections()->pending_connections.read_blocking()->empty());
  }
  EXPECT_EQ(connections()->client_count.load(), 1u);
}

TEST_F(WsGate, TokensReconnectOrAreRefused) {
  nusk_core::LogCapture cap;
  const auto& auth = *state()->auth;
  const uint64_t now = *nusk_ws_server::auth::unix_now_secs();

  // A good token on an existing bus.
  {
    Client& c = connect("/ws?token=" + auth.create_token("id1", ClientScope::Musician, 2, 8), "10.0.0.5");
    EXPECT_EQ(c.read(), mixer_text(mix()));
    EXPECT_TRUE(eventually([&] { return contains(handler_lines(cap), "[AUTH] Token reconnect OK: scope=musician, bus=Some(2)"); }));
  }
  // Bus 3 with three buses configured.
  {
    Client& c = connect("/ws?token=" + auth.create_token("id2", ClientScope::Stage, 3, 8), "10.0.0.5");
    EXPECT_EQ(c.read(), text_of(SM{SM::AccessDenied{"Bus no longer exists"}}));
    EXPECT_EQ(c.read(), "<closed>");
  }
  // Expired, and made under another secret.
  const std::string expired = auth.create_token_at("id3", ClientScope::Stage, std::nullopt, 1, now - 7200);
  nusk_ws_server::auth::AuthConfig other(nusk_ws_server::auth::AuthConfig::Secret{9});
  for (const auto& [token, reason] : std::vector<std::pair<std::string, std::string>>{
           {expired, "token expired"}, {other.create_token("id4", ClientScope::Stage, std::nullopt, 8), "invalid signature"}}) {
    Client& c = connect("/ws?token=" + token + "&scope=stage", "10.0.0.5");
    EXPECT_EQ(c.read(), text_of(SM{SM::AuthRequired{}}));
    EXPECT_TRUE(eventually([&] { return contains(handler_lines(cap), "[AUTH] Token invalid: " + reason); }));
  }
  for (const auto& l : cap.lines()) EXPECT_EQ(l.find(expired), std::string::npos) << l;
}

TEST_F(WsGate, PendingRequestsAreCappedPerAddressAndInAll) {
  const std::string too_many = text_of(SM{SM::AccessDenied{std::string(nusk_ws_server::kTooManyPendingReason)}});
  std::vector<Client*> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(&connect("/ws?scope=musician", "10.0.0.1"));
    EXPECT_EQ(waiting.back()->read(), text_of(SM{SM::AccessPending{}}));
  }
  Client& fifth = connect("/ws?scope=musician", "10.0.0.1");
  EXPECT_EQ(fifth.read(), too_many);
  EXPECT_EQ(fifth.read(), "<closed>");
  for (int i = 0; i < 12; ++i) {
    waiting.push_back(&connect("/ws?scope=musician", "10.0.1." + std::to_string(i)));
    EXPECT_EQ(waiting.back()->read(), text_of(SM{SM::AccessPending{}}));
  }
  EXPECT_EQ(connections()->pending_connections.read_blocking()->size(), 16u);
  Client& seventeenth = connect("/ws?scope=musician", "10.0.2.1");
  EXPECT_EQ(seventeenth.read(), too_many);
}

// A device without rights knocking over and over from several addresses: each address's first
// knock reaches the engineer (and only the engineer); dropped at once, it makes the address wait,
// so the rest are turned away at the door. The log writes the first few connections of each
// address and then how many more there were.
TEST_F(WsGate, AKnockFloodReachesOnlyTheEngineerAndLeavesTheLogShort) {
  count_log_minutes_by_hand();
  nusk_core::LogCapture cap;
  Client& engineer = connect_admitted();
  const auto& auth = *state()->auth;
  Client& phone = connect_admitted(nullptr, "/ws?token=" + auth.create_token("p", ClientScope::Stage, std::nullopt, 8),
                                   "10.0.0.50");
  engineer.read();  // ClientCount 2
  constexpr int kKnocks = 20;
  for (int a = 1; a <= 3; ++a) {
    const std::string ip = "10.0.3." + std::to_string(a);
    {
      Client& k = connect("/ws?scope=stage", ip);
      EXPECT_EQ(k.read(), text_of(SM{SM::AccessPending{}}));
      const std::string id = request_id(engineer.read());
      k.close();
      EXPECT_EQ(engineer.read(), text_of(SM{SM::AccessRequestCancelled{id}}));
    }
    for (int i = 1; i < kKnocks; ++i) {
      Client& k = connect("/ws?scope=stage", ip);
      EXPECT_EQ(k.read(), cooling(10)) << ip << " " << i;
      EXPECT_EQ(k.read(), "<closed>");
      EXPECT_EQ(k.close_code(), 1008);
    }
  }
  // Nothing of it reached the admitted phone, and nothing more the engineer: the next frame of
  // each is the answer to its own request.
  for (Client* c : {&phone, &engineer}) {
    c->send(R"({"type":"GetState"})");
    EXPECT_EQ(c->read(), mixer_text(mix()));
  }
  // Per address: the first knock's four lines, then two for each of the next four; the rest
  // counted.
  const size_t written = handler_lines(cap).size();
  EXPECT_LE(written, 3 + 3 * (4 + 2 * (nusk_ws_server::kPeerLogBurst - 1)));
  log_clock_.advance(nusk_ws_server::kPeerLogWindow);
  auto lines = handler_lines(cap);
  for (int a = 1; a <= 3; ++a)
    EXPECT_TRUE(contains(lines, "[WS] " + std::to_string(kKnocks - nusk_ws_server::kPeerLogBurst) +
                                    " more connections from 10.0.3." + std::to_string(a) + " in the last 60 s"))
        << a;
  EXPECT_LE(lines.size(), written + 3);
}

// A device that comes back again and again with a token (each time sending something the server
// warns about): its connections beyond five a minute write no line at all, warnings included.
TEST_F(WsGate, ADeviceReconnectingOverAndOverIsCountedNotWritten) {
  count_log_minutes_by_hand();
  nusk_core::LogCapture cap;
  const std::string token = state()->auth->create_token("t", ClientScope::Stage, std::nullopt, 8);
  for (int i = 0; i < 8; ++i) {
    Client& c = connect_admitted(nullptr, "/ws?token=" + token, "10.0.0.60");
    c.send(R"({"type":"Bad"})");
    // The count the previous connection's end broadcasts can arrive after this one joined.
    auto frames = c.read_until(R"({"type":"Error")");
    EXPECT_EQ(frames.back().rfind(R"({"type":"Error")", 0), 0u) << frames.back();
    for (size_t f = 0; f + 1 < frames.size(); ++f)
      EXPECT_EQ(frames[f].rfind(R"({"type":"ClientCount")", 0), 0u) << frames[f];
    c.close();
    EXPECT_EQ(c.read(), "<closed>");
    EXPECT_TRUE(eventually([&] { return connections()->client_count.load() == 0; }));
  }
  auto lines = handler_lines(cap);
  auto starting = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(starting("WebSocket client connected"), 5);
  EXPECT_EQ(starting("[AUTH] Token reconnect OK"), 5);
  EXPECT_EQ(starting("Invalid client message"), 5);
  log_clock_.advance(nusk_ws_server::kPeerLogWindow);
  EXPECT_TRUE(contains(handler_lines(cap), "[WS] 3 more connections from 10.0.0.60 in the last 60 s"));
}

// One device with four addresses fills every waiting place; a real phone is turned away. Once the
// engineer rejects the device's requests, its addresses wait (twice as long after the next
// rejection) and the phone queues.
TEST_F(WsGate, OnceTheEngineerRejectsADeviceANewPhoneQueues) {
  Client& engineer = connect_admitted();
  const std::string denied = text_of(SM{SM::AccessDenied{std::string(nusk_ws_server::kNotApprovedReason)}});
  const std::string too_many = text_of(SM{SM::AccessDenied{std::string(nusk_ws_server::kTooManyPendingReason)}});
  std::vector<Client*> device;
  std::vector<std::string> ids;
  for (int a = 1; a <= 4; ++a) {
    for (int i = 0; i < 4; ++i) {
      device.push_back(&connect("/ws?scope=stage", "10.0.4." + std::to_string(a)));
      EXPECT_EQ(device.back()->read(), text_of(SM{SM::AccessPending{}}));
      ids.push_back(request_id(engineer.read()));
    }
  }
  ASSERT_TRUE(gate_waiting(16));
  {
    Client& phone = connect("/ws?scope=musician&bus=1", "10.0.5.1");
    EXPECT_EQ(phone.read(), too_many);
    EXPECT_EQ(phone.read(), "<closed>");
  }
  for (const auto& id : ids) engineer.send(R"({"type":"RejectAccess","connection_id":")" + id + "\"}");
  for (Client* d : device) {
    EXPECT_EQ(d->read(), denied);
    EXPECT_EQ(d->read(), "<closed>");
  }
  for (int a = 1; a <= 4; ++a) {
    Client& again = connect("/ws?scope=stage", "10.0.4." + std::to_string(a));
    EXPECT_EQ(again.read(), cooling(10)) << a;
    EXPECT_EQ(again.read(), "<closed>");
  }
  Client& phone = connect("/ws?scope=musician&bus=1", "10.0.5.1");
  EXPECT_EQ(phone.read(), text_of(SM{SM::AccessPending{}}));
  const std::string waiting = connections()->pending_connections.read_blocking()->begin()->first;
  EXPECT_EQ(engineer.read(), text_of(SM{SM::AccessRequest{waiting, "musician", 1, "Singer IEM"}}));

  // After its wait the device may ask again; rejected again, it waits twice as long.
  ASSERT_TRUE(gate_waiting(1));
  clock_.advance(nusk_ws_server::kKnockCooldownFirst);
  Client& later = connect("/ws?scope=stage", "10.0.4.1");
  EXPECT_EQ(later.read(), text_of(SM{SM::AccessPending{}}));
  const std::string later_request = engineer.read();
  engineer.send(R"({"type":"RejectAccess","connection_id":")" + request_id(later_request) + "\"}");
  EXPECT_EQ(later.read(), denied) << later_request;
  EXPECT_EQ(later.read(), "<closed>");
  Client& after = connect("/ws?scope=stage", "10.0.4.1");
  EXPECT_EQ(after.read(), cooling(20));
}

TEST_F(WsGate, ScopesLimitWhatAClientMayDo) {
  const auto& auth = *state()->auth;
  Client& musician = connect("/ws?token=" + auth.create_token("m", ClientScope::Musician, 1, 8), "10.0.0.5");
  musician.read_until(R"({"type":"ClientCount")");
  Client& stage = connect("/ws?token=" + auth.create_token("s", ClientScope::Stage, std::nullopt, 8), "10.0.0.6");
  stage.read_until(R"({"type":"ClientCount")");
  musician.read();  // ClientCount 2

  auto refused = [](const char* kind) {
    return text_of(SM{SM::Error{std::string("The access token's scope does not allow ") + kind}});
  };
  struct Case {
    Client* client;
    std::string request;
    std::string reply;  // the Error, or the broadcast that shows it was performed
  };
  const std::vector<Case> cases = {
      {&musician, R"({"type":"SetChannelVolume","channel_id":0,"bus_id":1,"volume":0.5})",
       text_of(SM{SM::ChannelVolumeChanged{0, 1, 0.5f}})},
      {&musician, R"({"type":"SetChannelVolume","channel_id":0,"bus_id":0,"volume":0.5})", refused("SetChannelVolume")},
      {&musician, R"({"type":"SetBusMute","bus_id":1,"mute":true})", text_of(SM{SM::BusMuteChanged{1, true}})},
      {&musician, R"({"type":"SetBusVolume","bus_id":2,"volume":1})", refused("SetBusVolume")},
      {&musician, R"({"type":"SetMute","channel_id":0,"mute":true})", refused("SetMute")},
      {&musician, R"({"type":"TransportPlay"})", refused("TransportPlay")},
      {&musician, R"({"type":"GetState"})", ""},  // the mixer state
      {&stage, R"({"type":"SetChannelVolume","channel_id":0,"bus_id":1,"volume":0.5})", refused("SetChannelVolume")},
      {&stage, R"({"type":"SetChannelEffects","channel_id":0,"effects":{}})", refused("SetChannelEffects")},
      {&stage, R"({"type":"TransportStop"})", text_of(SM{SM::TransportStateChanged{false}})},
      {&stage, R"({"type":"ClearPanic"})", refused("ClearPanic")},  // stage may trigger panic, not clear it
  };
  for (const auto& c : cases) {
    c.client->send(c.request);
    const std::string got = c.client->read();
    if (c.reply.empty())
      EXPECT_EQ(got.rfind(R"({"type":"MixerState")", 0), 0u) << got;
    else
      EXPECT_EQ(got, c.reply) << c.request;
    // Broadcasts reach the other client too; drain them.
    if (c.reply.find("\"Error\"") == std::string::npos && c.request.find("GetState") == std::string::npos)
      (c.client == &musician ? stage : musician).read();
  }
  // Musicians may trigger panic.
  musician.send(R"({"type":"Panic"})");
  EXPECT_EQ(musician.read(), text_of(SM{SM::TransportStateChanged{false}}));
  EXPECT_EQ(musician.read(), text_of(SM{SM::PanicStateChanged{true}}));
}

// ---- the dispatch ------------------------------------------------------------------------------

class WsDispatch : public WsFixture {};

TEST_F(WsDispatch, MixChangesAreClampedStoredAndBroadcast) {
  Client& c = connect_admitted();
  Client& other = connect_admitted();
  c.read();  // ClientCount 2
  drain_ring();
  struct Case {
    std::string request;
    std::string broadcast;
  };
  const std::vector<Case> cases = {
      {R"({"type":"SetChannelVolume","channel_id":0,"bus_id":1,"volume":7.5})", text_of(SM{SM::ChannelVolumeChanged{0, 1, 4.0f}})},
      {R"({"type":"SetChannelVolume","channel_id":1,"bus_id":0,"volume":-1})", text_of(SM{SM::ChannelVolumeChanged{1, 0, 0.0f}})},
      {R"({"type":"SetMasterVolume","channel_id":0,"volume":1.5})", text_of(SM{SM::MasterVolumeChanged{0, 1.0f}})},
      {R"({"type":"SetBusVolume","bus_id":2,"volume":3.0})", text_of(SM{SM::BusVolumeChanged{2, 3.0f}})},
      {R"({"type":"SetMasterPan","channel_id":1,"pan":-2})", text_of(SM{SM::MasterPanChanged{1, -1.0f}})},
      // Out of range: pushed and broadcast, nothing stored.
      {R"({"type":"SetChannelPan","channel_id":2,"bus_id":0,"pan":0.5})", text_of(SM{SM::ChannelPanChanged{2, 0, 0.5f}})},
      {R"({"type":"SetChannelSendMute","channel_id":0,"bus_id":2,"mute":true})", text_of(SM{SM::ChannelSendMuteChanged{0, 2, true}})},
  };
  for (const auto& k : cases) {
    c.send(k.request);
    EXPECT_EQ(c.read(), k.broadcast) << k.request;
    EXPECT_EQ(other.read(), k.broadcast) << k.request;
  }
  auto ring = drain_ring();
  ASSERT_EQ(ring.size(), cases.size());
  EXPECT_EQ(std::get<CM::SendVolume>(ring[0].body).volume, 4.0f);
  EXPECT_EQ(std::get<CM::SendVolume>(ring[1].body).volume, 0.0f);
  EXPECT_EQ(std::get<CM::ChannelVolume>(ring[2].body).volume, 1.0f);
  EXPECT_EQ(std::get<CM::BusVolume>(ring[3].body).volume, 3.0f);
  EXPECT_EQ(std::get<CM::SendPan>(ring[5].body).channel, 2u);

  auto expected = mix();
  expected.channels[0].sends[1].volume = 4.0f;
  expected.channels[1].sends[0].volume = 0.0f;
  expected.channels[0].volume = 1.0f;
  expected.buses[2].volume = 3.0f;
  expected.channels[1].pan = -1.0f;
  EXPECT_EQ(*state()->mixer_state.read_blocking(), expected);
}

TEST_F(WsDispatch, SeekClampsTheEnginePositionAndTheReportedTime) {
  Client& c = connect_admitted();
  drain_ring();
  // No song length (a click-only song): nothing to limit the seek to; the position is reported.
  c.send(R"({"type":"TransportSeek","position_secs":5})");
  {
    SM::TransportPosition tp;
    tp.position_secs = 5;
    tp.duration_secs = 0;
    EXPECT_EQ(c.read(), text_of(SM{tp}));
  }
  state()->engine.lock_blocking()->song_length_frames = 480000;  // 10 s
  struct Case {
    double secs;
    uint64_t frames;
    double reported;
  };
  for (const auto& k : std::vector<Case>{{-3, 0, 0}, {2.5, 120000, 2.5}, {20, 480000, 10}}) {
    c.send(R"({"type":"TransportSeek","position_secs":)" + nusk_core::display_f64(k.secs) + "}");
    SM::TransportPosition tp;
    tp.position_secs = k.reported;
    tp.duration_secs = 10.0;
    EXPECT_EQ(c.read(), text_of(SM{tp})) << k.secs;
  }
  auto ring = drain_ring();
  ASSERT_EQ(ring.size(), 4u);
  EXPECT_EQ(std::get<CM::Seek>(ring[0].body).position, 240000u);  // no length, no limit
  EXPECT_EQ(std::get<CM::Seek>(ring[1].body).position, 0u);
  EXPECT_EQ(std::get<CM::Seek>(ring[2].body).position, 120000u);
  EXPECT_EQ(std::get<CM::Seek>(ring[3].body).position, 480000u);
}

TEST_F(WsDispatch, PlayCarriesTheCountInInsideThePlayMessage) {
  nusk_core::LogCapture cap;
  state()->config.write_blocking()->tempo_source =
      nusk_core::types::TempoSource{nusk_core::types::TempoManual{120.0, 4, 4}};
  Client& c = connect_admitted();
  drain_ring();
  struct Case {
    uint64_t pos, start, target;
    bool count_in;
  };
  uint64_t applied = 0;  // the number of the last Play the engine was sent
  for (const auto& k : std::vector<Case>{{480000, 288000, 480000, true}, {48000, 0, 48000, true}, {0, 0, 0, false}}) {
    // The engine has taken what it was sent and stands at `pos`.
    (state()->engine.lock_blocking()->playback)->applied_seq.store(applied);
    (state()->engine.lock_blocking()->playback)->position.store(k.pos);
    cap.clear();
    c.send(R"({"type":"TransportPlay"})");
    EXPECT_EQ(c.read(), text_of(SM{SM::TransportStateChanged{true}}));
    auto ring = drain_ring();
    ASSERT_EQ(ring.size(), 1u);
    const auto& ci = std::get<CM::Play>(ring[0].body).count_in;
    applied = std::get<CM::Play>(ring[0].body).seq;
    EXPECT_EQ(ci.enabled, k.count_in);
    EXPECT_EQ(ci.start, k.start);
    EXPECT_EQ(ci.target, k.target);
    const std::string line = "Pre-roll: 192000 samples, starting at " + std::to_string(k.start) + " → target " +
                             std::to_string(k.target);
    EXPECT_EQ(contains(handler_lines(cap), line), k.count_in) << line;
    // The playback state is left to the engine.
    EXPECT_FALSE((state()->engine.lock_blocking()->playback)->playing.load());
  }
}

// A Record that cannot start (here: no engine, so no recording ring) is refused to the client that
// asked, with the reason; nothing reaches the engine or the other clients.
TEST_F(WsDispatch, ARecordThatCannotStartIsRefusedToTheAskingClient) {
  Client& c = connect_admitted();
  Client& other = connect_admitted();
  c.read();  // ClientCount 2
  drain_ring();
  c.send(R"({"type":"TransportRecord"})");
  EXPECT_EQ(c.read(), text_of(SM{SM::Error{"No writer ring available for recording"}}));
  other.send(R"({"type":"GetState"})");
  EXPECT_EQ(other.read(), mixer_text(mix()));
  EXPECT_TRUE(drain_ring().empty());
}

// Without an engine Play is refused like Record, to the asking client alone with the reason;
// nothing is announced to the others.
TEST_F(WsDispatch, PlayWithoutAnEngineIsRefusedToTheAskingClient) {
  nusk_test::run_task(state()->install(nusk_ws_server::RunningEngine{}));
  Client& c = connect_admitted();
  Client& other = connect_admitted();
  c.read();  // ClientCount 2
  c.send(R"({"type":"TransportPlay"})");
  EXPECT_EQ(c.read(), text_of(SM{SM::Error{"Cannot play: the audio engine is not running"}}));
  other.send(R"({"type":"GetState"})");
  EXPECT_EQ(other.read(), mixer_text(mix())) << "no TransportStateChanged before it";
  EXPECT_FALSE(state()->midi_handle.lock_blocking()->has_value());
}

TEST_F(WsDispatch, PanicStopsThenAnnouncesAndClearPanicLeavesIt) {
  Client& c = connect_admitted();
  drain_ring();
  c.send(R"({"type":"Panic"})");
  EXPECT_EQ(c.read(), text_of(SM{SM::TransportStateChanged{false}}));
  EXPECT_EQ(c.read(), text_of(SM{SM::PanicStateChanged{true}}));
  EXPECT_TRUE(state()->panic_active.load());
  c.send(R"({"type":"ClearPanic"})");
  EXPECT_EQ(c.read(), text_of(SM{SM::PanicStateChanged{false}}));
  EXPECT_FALSE(state()->panic_active.load());
  auto ring = drain_ring();
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<CM::Panic>(ring[0].body));
  EXPECT_TRUE(std::holds_alternative<CM::ClearPanic>(ring[1].body));
}

TEST_F(WsDispatch, QueriesAnswerOnlyTheAskingClientAndApprovalsFromElsewhereAreIgnored) {
  nusk_core::LogCapture cap;
  Client& a = connect_admitted();
  Client& b = connect_admitted(nullptr, "/ws", "10.0.0.5");
  a.read();  // ClientCount 2
  a.send(R"({"type":"GetEffectPresets"})");
  EXPECT_EQ(a.read(), text_of(SM{SM::EffectPresets{nusk_ws_server::protocol::eq_presets(),
                                                   nusk_ws_server::protocol::compressor_presets(),
                                                   nusk_ws_server::protocol::reverb_presets()}}));
  auto [tx, rx] = nusk_ws_server::kit::oneshot<bool>();
  connections()->pending_connections.write_blocking()->emplace(
      "x", nusk_ws_server::PendingConnection{"musician", std::nullopt, std::nullopt, std::move(tx), "10.0.0.9"});
  b.send(R"({"type":"ApproveAccess","connection_id":"x"})");
  b.send(R"({"type":"GetState"})");
  EXPECT_EQ(b.read(), mixer_text(mix()));
  EXPECT_EQ(connections()->pending_connections.read_blocking()->size(), 1u);
  for (const auto& l : handler_lines(cap)) EXPECT_EQ(l.find("Engineer approved"), std::string::npos);
  // Nothing else reached the first client: its next frame is the answer to its own request.
  a.send(R"({"type":"RejectAccess","connection_id":"nobody"})");
  a.send(R"({"type":"GetState"})");
  EXPECT_EQ(a.read(), mixer_text(mix()));
  EXPECT_TRUE(contains(handler_lines(cap), "[AUTH] Engineer rejected connection nobody"));
}

// ---- a client that stops reading -------------------------------------------------------------

// Fills the stuck client's socket with large broadcasts; the live client receives every one.
void flood(nusk_ws_server::ServerState& state, Client& live, int n) {
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < n; ++i) {
    state.broadcast(SM{SM::Error{big + std::to_string(i)}});
    ASSERT_EQ(live.read(), text_of(SM{SM::Error{big + std::to_string(i)}})) << i;
  }
}

TEST_F(WsConnection, ClientThatStopsReadingIsClosedWithoutStallingOthers) {
  Client& stuck = connect_admitted();
  Client& live = connect_admitted();
  stuck.try_read(1ms);  // leaves one read pending, then never reads again
  flood(*state(), live, 300);
  // The stuck client's send misses its deadline: its connection closes and the count drops.
  std::optional<std::string> next;
  for (int i = 0; i < 100 && !next; ++i) {
    clock_.advance(std::chrono::seconds(10));
    next = live.try_read(50ms);
  }
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, text_of(SM{SM::ClientCount{1}}));
}

// Reads until the frame ending with `last` (an Error frame of a flood); the frames between the
// flood's own are returned apart, in order.
struct FloodRead {
  std::vector<std::string> others;
  bool complete = false;
};
FloodRead read_flood(Client& c, const std::string& last) {
  FloodRead out;
  for (int i = 0; i < 2000; ++i) {
    const std::string f = c.read();
    if (f == "<timeout>" || f == "<closed>") return out;
    if (f.rfind(R"({"type":"Error","message":"xxxx)", 0) == 0) {
      if (f.find(last + "\"") != std::string::npos) {
        out.complete = true;
        return out;
      }
      continue;
    }
    out.others.push_back(f);
  }
  return out;
}

TEST_F(WsConnection, AClientThatFellBehindIsSentTheWholeStateAgainAtMostOnceASecond) {
  nusk_core::LogCapture cap;
  Client& slow = connect_admitted();
  Client& live = connect_admitted();
  EXPECT_EQ(slow.read(), text_of(SM{SM::ClientCount{2}}));
  // Changes the slow client will have missed: the mix, the panic and regions it still shows.
  auto changed = mix();
  changed.channels[0].mute = true;
  changed.channels[1].sends[1].volume = 0.25f;
  *state()->mixer_state.write_blocking() = changed;
  state()->panic_active = true;
  const auto cfg = *state()->config.read_blocking();
  const std::vector<std::string> state_again = {
      text_of(SM{SM::ConfigChanged{nusk_ws_server::settings_as_handed_out(cfg, state()->show_ops.settings_song())}}),
      mixer_text(changed),
      text_of(SM{SM::SetlistLoaded{"My Setlist"}}),
      text_of(SM{SM::TransportStateChanged{false}}),
      text_of(SM{SM::RecordingStateChanged{false}}),
      text_of(SM{SM::PanicStateChanged{true}}),
      text_of(SM{SM::RegionsLoaded{}}),
      text_of(SM{SM::PendingConnections{}}),
  };

  // The channel drops what the slow client's forwarder could not take: the state follows the
  // lag, then the forwarding goes on to the end of the flood.
  flood(*state(), live, 600);
  auto first = read_flood(slow, "x599");
  EXPECT_TRUE(first.complete);
  EXPECT_EQ(first.others, state_again);
  bool lagged = false;
  for (auto& l : handler_lines(cap))
    if (l.rfind("[WS] Broadcast receiver lagged by ", 0) == 0) lagged = true;
  EXPECT_TRUE(lagged);

  // Falling behind again within the second: nothing now, one sending when the second is over,
  // with the panic since cleared.
  state()->panic_active = false;
  flood(*state(), live, 600);
  auto second = read_flood(slow, "x599");
  EXPECT_TRUE(second.complete);
  EXPECT_TRUE(second.others.empty());
  EXPECT_FALSE(slow.try_read(100ms).has_value());
  clock_.advance(std::chrono::seconds(1));
  auto again = state_again;
  again[5] = text_of(SM{SM::PanicStateChanged{false}});
  for (const auto& want : again) EXPECT_EQ(slow.read(), want);
  EXPECT_FALSE(slow.try_read(100ms).has_value());
}

TEST_F(WsConnection, WhatChangesWhileTheInitialStateIsReadFollowsIt) {
  // The library is busy: the new connection's initial state waits for the song index.
  auto index = state()->song_index.try_lock();
  ASSERT_TRUE(index);
  Client& c = connect();
  ASSERT_TRUE(eventually([&] { return state()->broadcast_tx.receiver_count() == 1; }));
  state()->broadcast(SM{SM::PanicStateChanged{true}});
  index->unlock();
  EXPECT_EQ(c.read_until(R"({"type":"ClientCount")"),
            (std::vector<std::string>{
                mixer_text(mix()),
                text_of(SM{SM::SetlistLoaded{"My Setlist"}}),
                text_of(SM{SM::TransportStateChanged{false}}),
                text_of(SM{SM::RecordingStateChanged{false}}),
                text_of(SM{SM::PanicStateChanged{true}}),
                text_of(SM{SM::ClientCount{1}}),
            }));
}

// ---- access control switched on under connected devices ------------------------------------

class WsAccessSwitch : public WsFixture {
 protected:
  void bind_routes(nusk_ws_server::http::Router& r) override {
    nusk_ws_server::api::bind_config_routes(r, state(), [c = connections()] { c->open_connections.close_unchecked(); });
  }

  // POST /api/config from this computer: the running settings with access control set to `on`.
  unsigned post_config(bool on) {
    namespace bhttp = boost::beast::http;
    auto cfg = *state()->config.read_blocking();
    cfg.access_control = on;
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/config", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::content_type, "application/json");
    req.body() = nusk_core::json::to_string(cfg);
    req.prepare_payload();
    bhttp::write(s, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    return res.result_int();
  }
};

TEST_F(WsAccessSwitch, DevicesLetInWhileAccessControlWasOffLoseTheirRights) {
  Client& engineer = connect_admitted();
  // A phone admitted without any check, as everyone is while access control is off.
  Client& phone = connect_admitted(nullptr, "/ws?scope=musician&bus=1", "10.0.0.5");
  engineer.read();  // ClientCount 2

  // Access control on under it: it may still read, and nothing more.
  state()->config.write_blocking()->access_control = true;
  phone.send(R"({"type":"SetMute","channel_id":0,"mute":true})");
  EXPECT_EQ(phone.read(), text_of(SM{SM::Error{"Access control is on: SetMute needs an access token"}}));
  phone.send(R"({"type":"GetState"})");
  EXPECT_EQ(phone.read(), mixer_text(mix()));
  EXPECT_FALSE(state()->mixer_state.read_blocking()->channels[0].mute);

  // Switched on through the settings: the phone is closed and has to come back through the gate;
  // this computer's connection stays.
  EXPECT_EQ(post_config(true), 200u);
  EXPECT_EQ(phone.read_until("<closed>").back(), "<closed>");
  EXPECT_EQ(phone.close_code(), 1008);
  auto seen = engineer.read_until(text_of(SM{SM::ClientCount{1}}));
  EXPECT_EQ(seen.back(), text_of(SM{SM::ClientCount{1}}));
  Client& again = connect("/ws", "10.0.0.5");
  EXPECT_EQ(again.read(), text_of(SM{SM::AuthRequired{}}));
  engineer.send(R"({"type":"SetMute","channel_id":0,"mute":true})");
  EXPECT_EQ(engineer.read(), text_of(SM{SM::MuteChanged{0, true}}));
}

// A connection is reached by what happens while its initial state is still being sent: switching
// access control on closes it when it came in unchecked from elsewhere, and an access request
// reaches this computer's connection once its initial state is out.
TEST_F(WsAccessSwitch, WhatHappensDuringTheInitialStateReachesTheConnection) {
  // Holding the song index stops every initial state after its first message.
  std::optional<decltype(state()->song_index.lock_blocking())> index;
  index.emplace(state()->song_index.lock_blocking());
  Client& phone = connect("/ws?scope=musician", "10.0.0.5");
  Client& engineer = connect("/ws");
  EXPECT_EQ(phone.read(), mixer_text(mix()));
  EXPECT_EQ(engineer.read(), mixer_text(mix()));

  state()->config.write_blocking()->access_control = true;
  EXPECT_EQ(connections()->open_connections.close_unchecked(), 1u);
  Client& knock = connect("/ws?scope=stage", "10.0.0.6");
  EXPECT_EQ(knock.read(), text_of(SM{SM::AccessPending{}}));
  const std::string id = connections()->pending_connections.read_blocking()->begin()->first;
  index.reset();

  EXPECT_EQ(phone.read_until("<closed>").back(), "<closed>");
  EXPECT_EQ(phone.close_code(), 1008);
  EXPECT_EQ(request_id(engineer.read_until(R"({"type":"AccessRequest")").back()), id);
}

}  // namespace
