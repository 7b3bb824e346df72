// The device without rights, and the check that it never crowds out a band device: a burst of
// knocks, then from this computer's network address (when it has one, so that the program counts
// it as another device) WebSocket upgrades sent with a body, request heads held open and knocks
// with a message they never end, while a band device of the soak's own, approved once, asks for
// the state on its WebSocket and on a REST connection it keeps alive.
#include <fmt/format.h>

#include <optional>

#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

constexpr int kHeldHeads = 24;      // of the 64 places an address has: the band device, the
constexpr int kUnendedKnocks = 3;   // stalled reader and the phones keep theirs
constexpr double kFloodSecs = 6;
constexpr double kBound = 5;        // invariant 7: each answer during the flood
// An upgrade's head lines, with the device's Origin when it has one.
std::string handshake(const std::string& origin) {
  return "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         (origin.empty() ? std::string() : "Origin: " + origin + "\r\n");
}

// A text frame's head announcing `length` bytes, masked with a zero key (the bytes go unchanged).
std::string frame_head(uint64_t length) {
  std::string h = {static_cast<char>(0x81), static_cast<char>(0x80 | 127)};
  for (int i = 7; i >= 0; --i) h += static_cast<char>((length >> (8 * i)) & 0xff);
  return h + std::string(4, '\0');
}

}  // namespace

void Run::rightless_device() {
  const std::string address = network_address();
  const std::string band_page = band_origin(address, true, "bandcheck");
  const std::string rightless_page = band_origin(address, access_, "rightless");
  // The band device of the check: approved once (it names a bus), its token kept for later runs.
  std::optional<std::string> token;
  if (access_) {
    std::lock_guard lock(rightless_mu_);
    if (!band_check_token_) {
      WsOptions o;
      o.address = address;
      o.origin = band_page;
      o.query = "scope=musician&bus=2";
      WsClient knock(o);
      if (knock.wait_connected() && knock.wait_for([](const View& v) { return v.token || v.denied; }, 20))
        band_check_token_ = knock.view().token;
      log(band_check_token_ ? "the band device of the check was approved"
                            : "the band device of the check was not approved: " +
                                  knock.view().denied.value_or(knock.error()));
    }
    token = band_check_token_;
  }

  {
    std::vector<std::unique_ptr<WsClient>> knocks;
    for (int i = 0; i < 24 && !stopping.load(); ++i) {
      WsOptions o;
      o.origin = band_origin(kLoopback, access_, "knocker");
      o.query = "scope=stage";
      o.connect_timeout_secs = 5;
      knocks.push_back(std::make_unique<WsClient>(o));
      sleep_secs(0.05);
      if (knocks.size() > 4) knocks.erase(knocks.begin());  // dropped soon after knocking
    }
  }
  log("knock burst over");
  if (stopping.load()) return;

  // Counted against invariant 7 unless a fault excuses the time it took.
  auto check = [&](Clock::time_point from, bool held, Symptom s, const std::string& what) {
    double extra = 0;
    if (excused(from, Clock::now(), extra)) return;
    {
      std::lock_guard lock(mu_);
      ++checks_[7];
    }
    if (!held) add_break(7, s, what);
  };

  // The band device, connected before the flood as a phone of the band is: its WebSocket and a
  // REST connection it keeps alive.
  std::optional<WsClient> band;
  std::optional<RawConnection> rest;
  auto ask_rest = [&] {
    rest->send("GET /api/state HTTP/1.1\r\nHost: " + address + ":3001\r\nOrigin: " + band_page + "\r\n" +
               "Authorization: Bearer " + *token + "\r\n\r\n");
    return rest->answer(kBound);
  };
  if (token) {
    WsOptions o;
    o.address = address;
    o.origin = band_page;
    o.query = "token=" + *token;
    band.emplace(o);
    rest.emplace(address);
    if (!band->wait_connected() || !band->wait_for([](const View& v) { return v.mix.has_value(); }, kBound) ||
        ask_rest().first != 200) {
      log("the band device of the check could not connect before the flood: " + band->error());
      band.reset();
    }
  }

  log(fmt::format("FAULT the device without rights floods from {}: upgrades with a body, {} heads held open, {} "
                  "knocks with an unended message",
                  address, kHeldHeads, kUnendedKnocks));
  // Upgrades with a body are refused from their head and closed, never switched.
  const std::string long_body(16000, 'b');
  const std::pair<std::string, std::string> with_body[] = {
      {"Content-Length: 16000\r\n\r\n" + long_body, "413"},
      {"Transfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n", "400"},
  };
  for (const std::string query : {"scope=stage", "token=x.y"}) {
    for (const auto& [rest_of_head, want] : with_body) {
      const auto from = Clock::now();
      RawConnection c(address);
      c.send("GET /ws?" + query + " HTTP/1.1\r\nHost: " + address + ":3001\r\n" + handshake(rightless_page) + rest_of_head);
      const auto [status, body] = c.answer(kBound);
      const bool closed = status != 0 && c.read_until([] { return false; }, kBound);
      log(fmt::format("rightless GET /ws?{} with a body -> {} {}{}", query, status, body.substr(0, 80),
                      closed ? ", closed" : ""));
      check(from, std::to_string(status) == want && closed,
            status == 101 ? Symptom::UpgradeWithBodySwitched : Symptom::NoAnswer,
            fmt::format("an upgrade with a body ({}) answered {} {}{}", query, status, body.substr(0, 80),
                        closed ? "" : ", its connection left open"));
    }
  }
  // Heads that never end, and knocks whose first message never ends.
  std::vector<RawConnection> held;
  for (int i = 0; i < kHeldHeads; ++i) {
    held.emplace_back(address);
    held.back().send("GET /api/state HTTP/1.1\r\nHost: " + address + ":3001\r\nX-Pad: " + std::string(12000, 'h'));
  }
  for (int i = 0; i < kUnendedKnocks; ++i) {
    held.emplace_back(address);
    RawConnection& k = held.back();
    k.send("GET /ws?scope=stage HTTP/1.1\r\nHost: " + address + ":3001\r\n" + handshake(rightless_page) + "\r\n");
    if (k.answer(kBound).first == 101) k.send(frame_head(1000000) + std::string(400000, 'x'));
  }

  // The band device meanwhile: each question answered, none refused (503, or a close with 1013).
  int asked = 0;
  const auto until = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(kFloodSecs * 1000));
  while (band && Clock::now() < until && !stopping.load()) {
    auto from = Clock::now();
    const uint64_t before = band->view().mix_states;
    band->send(R"({"type":"GetState"})");
    const bool replied = band->wait_for([&](const View& v) { return v.mix_states > before; }, kBound);
    check(from, replied, band->error().find("1013") != std::string::npos ? Symptom::BandDeviceRefused : Symptom::NoAnswer,
          fmt::format("the band device's GetState during the flood: {}", replied ? "answered" : band->error()));
    from = Clock::now();
    const auto [status, body] = ask_rest();
    check(from, status == 200, status == 503 ? Symptom::BandDeviceRefused : Symptom::NoAnswer,
          fmt::format("the band device's GET /api/state on its kept connection during the flood: {} {}", status,
                      body.substr(0, 80)));
    ++asked;
    if (status != 200 || !replied) break;
    sleep_secs(0.3);
  }
  if (band) {
    log(fmt::format("the band device asked {} times during the flood", asked));
  } else {
    sleep_secs(kFloodSecs);
  }
  held.clear();
  log("the device without rights stops");
}

}  // namespace nusk_soak
