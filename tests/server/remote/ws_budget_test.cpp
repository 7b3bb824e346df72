// The memory budget told apart by rights, over loopback with the whole server (sessions, REST and
// the WebSocket side), clients posing as devices of the network: with access control on, heads
// held open and a knock's unfinished message fill the share of what has no accepted token, and
// band devices whose token was accepted (a WebSocket, a kept-alive REST connection, a knock once
// approved) still get their initial state, their GetState replies and their REST answers, each
// larger than that whole share. With access control off the same flood draws on the whole budget
// and refuses anyone, as one budget does.
#include <poll.h>

#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "server/api/config.hpp"
#include "ws_support.hpp"

namespace {

using namespace nusk_test_ws;
using nusk_ws_server::auth::ClientScope;
using nusk_ws_server::http::Standing;
namespace bhttp = boost::beast::http;
using SM = ServerMessage;

std::string mixer_text(const nusk_core::audio_types::MixerState& m) {
  return nusk_ws_server::protocol::mixer_state_message_text(m.channels, m.buses);
}

// The connection id of an AccessRequest text.
std::string request_id(const std::string& text) {
  auto m = nusk_ws_server::protocol::parse_server_message(text);
  const auto* r = m.ok() ? std::get_if<SM::AccessRequest>(&m->v) : nullptr;
  return r ? r->connection_id : "<not an AccessRequest: " + text + ">";
}

// The access check's view of the state, as the program binds it.
class StateAccess : public nusk_ws_server::http::AccessSource {
 public:
  explicit StateAccess(std::shared_ptr<nusk_ws_server::ServerState> state) : state_(std::move(state)) {}
  boost::asio::awaitable<bool> access_control_enabled() override {
    auto cfg = co_await state_->config.read();
    co_return cfg->access_control;
  }
  const nusk_ws_server::auth::AuthConfig& auth_config() const override { return *state_->auth; }

 private:
  std::shared_ptr<nusk_ws_server::ServerState> state_;
};

// A plain connection from `source`; "127.0.0.N" poses as the device 10.0.0.N.
tcp::socket raw_from(asio::io_context& ioc, uint16_t port, const std::string& source) {
  tcp::socket s(ioc);
  s.open(tcp::v4());
  s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

// True when the server has sent something (an answer) on `s`.
bool answered(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

class WsBudget : public WsFixture {
 protected:
  virtual bool access_control() const { return true; }

  nusk_core::types::ServerConfig config() override {
    auto cfg = WsFixture::config();
    cfg.access_control = access_control();
    return cfg;
  }
  // A mix whose text is larger than the whole share of what has no accepted token.
  nusk_core::audio_types::MixerState mix() override {
    nusk_core::audio_types::MixerState m = WsFixture::mix();
    const auto first = m.channels.front();
    for (uint64_t c = m.channels.size(); c < 600; ++c) {
      auto ch = first;
      ch.id = c;
      ch.name = "Channel " + std::to_string(c);
      m.channels.push_back(ch);
    }
    return m;
  }
  std::shared_ptr<nusk_ws_server::http::AccessSource> access() override {
    return std::make_shared<StateAccess>(state());
  }
  void bind_routes(nusk_ws_server::http::Router& r) override {
    nusk_ws_server::api::bind_config_routes(r, state(), {});
  }
  // Three times the mix: the share of what has no accepted token holds three quarters of it.
  void configure(nusk_ws_server::http::ServerOptions& o) override {
    mix_size_ = mixer_text(mix()).size();
    o.request_memory_budget = 3 * mix_size_;
    o.pose_peer = [](nusk_ws_server::http::PeerAddress& p) {
      if (p.ip.rfind("127.0.0.", 0) == 0 && p.ip != "127.0.0.1") p.ip = "10.0.0." + p.ip.substr(8);
    };
  }

  // The whole mix, as the initial state and GetState send it (compared without printing it).
  bool is_mix(const std::string& text) { return text == mixer_text(mix()); }
  uint64_t tokenless_part() const { return 3 * mix_size_ / nusk_ws_server::http::kTokenlessShareDivisor; }
  std::string token(ClientScope scope) { return state()->auth->create_token("band", scope, std::nullopt, 1); }

  // GET /api/state on a connection kept alive; the status and the body's size.
  std::pair<unsigned, size_t> get_state(tcp::socket& s, const std::string& token_text) {
    std::string head = "GET /api/state HTTP/1.1\r\nHost: 10.0.0.1:3001\r\n";
    if (!token_text.empty()) head += "Authorization: Bearer " + token_text + "\r\n";
    asio::write(s, asio::buffer(head + "\r\n"));
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    beast::error_code ec;
    bhttp::read(s, rest_buffer_, parser, ec);
    if (ec) return {0, 0};
    return {parser.get().result_int(), parser.get().body().size()};
  }

  // What heads without a token draw on: their own share, or the whole budget with access control
  // off.
  uint64_t heads_held() const {
    return access_control() ? server_->request_memory_held(Standing::Tokenless) : server_->request_memory_held();
  }

  // Heads that never end, from the devices 10.0.0.5 to 10.0.0.9, until one is answered (503):
  // that one's status. The heads held stay in `held`.
  unsigned hold_heads_until_refused(asio::io_context& ioc, std::vector<tcp::socket>& held) {
    const std::string unfinished = "GET /api/state HTTP/1.1\r\nHost: 10.0.0.1\r\nX-Pad: " + std::string(8000, 'a');
    for (char n = '5'; n <= '9'; ++n) {
      for (int i = 0; i < 60; ++i) {
        const uint64_t before = heads_held();
        held.push_back(raw_from(ioc, server_->port(), std::string("127.0.0.") + n));
        asio::write(held.back(), asio::buffer(unfinished));
        EXPECT_TRUE(eventually([&] { return heads_held() >= before + 8000 || answered(held.back()); }));
        if (!answered(held.back())) continue;
        bhttp::response<bhttp::string_body> res;
        beast::flat_buffer buf;
        beast::error_code ec;
        bhttp::read(held.back(), buf, res, ec);
        held.pop_back();
        return ec ? 0 : res.result_int();
      }
    }
    return 0;
  }

  size_t mix_size_ = 0;
  beast::flat_buffer rest_buffer_;
};

TEST_F(WsBudget, WhatHasNoAcceptedTokenNeverCrowdsOutAConnectedBandDevice) {
  ASSERT_GT(mix_size_, tokenless_part());
  Client& engineer = connect_admitted();
  // A phone back with its token: its head drew on the token-less share, then the token checked at
  // its head moved it; its initial state, larger than that whole share, went out.
  Client& phone = connect_from("127.0.0.2", "/ws?token=" + token(ClientScope::Musician));
  auto joined = phone.read_until(R"({"type":"ClientCount")");
  ASSERT_FALSE(joined.empty());
  EXPECT_TRUE(is_mix(joined.front())) << joined.front().substr(0, 80);
  engineer.read();  // ClientCount 2
  // A tablet on REST, its connection kept alive.
  asio::io_context ioc;
  tcp::socket tablet = raw_from(ioc, server_->port(), "127.0.0.3");
  const std::string tablet_token = token(ClientScope::Stage);
  EXPECT_EQ(get_state(tablet, tablet_token).first, 200u);

  // A device without rights knocks and starts a message it never ends; more devices hold heads
  // open until a new one no longer fits: the token-less share is full.
  Client& knock = connect_from("127.0.0.4", "/ws?scope=stage");
  EXPECT_EQ(knock.read(), text_of(SM{SM::AccessPending{}}));
  const std::string id = request_id(engineer.read_until(R"({"type":"AccessRequest")").back());
  const uint64_t before_piece = server_->request_memory_held(Standing::Tokenless);
  knock.send_piece(R"({"type":")" + std::string(mix_size_ / 5, 'x'), false);
  ASSERT_TRUE(eventually([&] {
    return server_->request_memory_held(Standing::Tokenless) >= before_piece + mix_size_ / 5;
  }));
  std::vector<tcp::socket> held;
  EXPECT_EQ(hold_heads_until_refused(ioc, held), 503u);
  EXPECT_GE(held.size(), 3u);
  EXPECT_LE(server_->request_memory_held(Standing::Tokenless), tokenless_part());

  // The band devices are served meanwhile, each with more than the whole token-less share.
  for (int i = 0; i < 3; ++i) {
    phone.send(R"({"type":"GetState"})");
    const std::string reply = phone.read();
    EXPECT_TRUE(is_mix(reply)) << i << ": " << reply.substr(0, 80);
    const auto [status, size] = get_state(tablet, tablet_token);
    EXPECT_EQ(status, 200u) << i;
    EXPECT_GT(size, tokenless_part()) << i;
  }
  // The knock approved: from its AccessGranted on it is a band device, and gets its initial
  // state; its unfinished message moved with it to the band devices' part.
  const uint64_t tokenless_before = server_->request_memory_held(Standing::Tokenless);
  // (The band devices' own replies are given back once written; they share their part.)
  ASSERT_TRUE(eventually([&] { return server_->request_memory_held(Standing::Accepted) < mix_size_; }));
  engineer.send(R"({"type":"ApproveAccess","connection_id":")" + id + "\"}");
  auto granted = knock.read_until(R"({"type":"ClientCount")");
  ASSERT_GE(granted.size(), 2u);
  EXPECT_EQ(granted[0].rfind(R"({"type":"AccessGranted")", 0), 0u) << granted[0];
  EXPECT_TRUE(is_mix(granted[1])) << granted[1].substr(0, 80);
  EXPECT_LE(server_->request_memory_held(Standing::Tokenless) + mix_size_ / 5, tokenless_before);

  // The flood goes: its bytes are given back.
  held.clear();
  knock.close();
  EXPECT_TRUE(eventually([&] { return server_->request_memory_held(Standing::Tokenless) < 4096; }))
      << server_->request_memory_held(Standing::Tokenless);
}

class WsBudgetOpen : public WsBudget {
 protected:
  bool access_control() const override { return false; }
};

// With access control off there are no rights to tell apart: the same heads draw on the whole
// budget, past a quarter of it, and once it is full a device's kept-alive connection is refused
// too.
TEST_F(WsBudgetOpen, WithAccessControlOffEveryoneDrawsOnOneBudget) {
  asio::io_context ioc;
  tcp::socket tablet = raw_from(ioc, server_->port(), "127.0.0.3");
  EXPECT_EQ(get_state(tablet, "").first, 200u);
  // Its answer is given back once written.
  ASSERT_TRUE(eventually([&] { return server_->request_memory_held() < 4096; })) << server_->request_memory_held();
  std::vector<tcp::socket> held;
  EXPECT_EQ(hold_heads_until_refused(ioc, held), 503u);
  EXPECT_GT(server_->request_memory_held(), 2 * tokenless_part());
  EXPECT_EQ(get_state(tablet, "").first, 503u);
  held.clear();
  EXPECT_TRUE(eventually([&] { return server_->request_memory_held() < 4096; })) << server_->request_memory_held();
}

}  // namespace
