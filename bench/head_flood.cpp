// A flood of request heads from devices without a token, with access control on, against what it
// costs the program and the band: the real HTTP listener, router and access check in-process on an
// ephemeral loopback port, with clients that pose as other devices (127.0.1.N is 10.0.1.N, 249
// addresses). Each of CONNS connections sends POST /api/transport without a token over and over
// for 3 s: either an ordinary head (a browser's dozen fields: answered 401, the connection kept)
// or a head of 16 KiB in one-letter fields (refused 400 for its count before it is parsed, the
// connection closed, and opened again). Meanwhile a band device whose token is accepted asks
// GET /api/state on a connection it keeps alive every 20 ms.
//
// Counters: the flood's answers per second, the process's resident memory at the peak of the
// flood and 1 s after it, each over what it was before (the clients' own memory included, the same
// in both cases), and the band device's round trips (p50, p95, max in ms). The ordinary case runs
// first: the many-field case then shows what it costs beyond it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "protocol/auth.hpp"
#include "server/http/router.hpp"
#include "server/http/server.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = nusk_ws_server::http;
namespace auth = nusk_ws_server::auth;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr auto kFlood = std::chrono::seconds(3);
constexpr int kAddresses = 249;

auth::AuthConfig::Secret secret() {
  auth::AuthConfig::Secret s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7 + 1);
  return s;
}

// Access control on, with the secret above.
class FloodAccess : public http::AccessSource {
 public:
  asio::awaitable<bool> access_control_enabled() override { co_return true; }
  const auth::AuthConfig& auth_config() const override { return auth_; }

 private:
  auth::AuthConfig auth_{secret()};
};

uint64_t rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// The server with the routes the flood and the band device use, run by two threads.
class FloodServer {
 public:
  FloodServer() {
    auto router = std::make_shared<http::Router>(std::make_shared<FloodAccess>());
    for (auto id : {http::RouteId::GetState, http::RouteId::Transport}) {
      router->bind(id, [](http::RequestContext&) -> asio::awaitable<http::HttpReply> {
        co_return http::HttpReply{200, http::kJsonContentType, R"({"playing":false})"};
      });
    }
    http::ServerOptions options;
    options.pose_peer = [](http::PeerAddress& p) {
      if (p.ip.rfind("127.0.", 0) == 0 && p.ip.rfind("127.0.0.", 0) != 0) p.ip = "10." + p.ip.substr(4);
    };
    server_ = std::make_unique<http::Server>(ioc_.get_executor(), router, nullptr, std::move(options));
    ok_ = server_->listen("127.0.0.1", 0).ok();
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~FloodServer() {
    server_->stop();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return server_->port(); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  bool ok_ = false;
};

// One flooding connection from `from`: the head again and again until `end`, on a new connection
// whenever the server closes the last.
asio::awaitable<void> flood_one(uint16_t port, std::string from, const std::string& head, Clock::time_point end,
                                std::atomic<uint64_t>& answers) {
  auto ex = co_await asio::this_coro::executor;
  while (Clock::now() < end) {
    beast::tcp_stream s(ex);
    beast::error_code ec;
    s.socket().open(tcp::v4(), ec);
    if (!ec) s.socket().bind({asio::ip::make_address(from), 0}, ec);
    if (ec) co_return;
    s.expires_after(std::chrono::seconds(5));
    auto [cec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, kAwait);
    if (cec) continue;
    beast::flat_buffer buf;
    while (Clock::now() < end) {
      s.expires_after(std::chrono::seconds(5));
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(head), kAwait);
      if (wec) break;
      bhttp::response<bhttp::string_body> res;
      auto [rec, rn] = co_await bhttp::async_read(s, buf, res, kAwait);
      if (rec) break;
      ++answers;
      if (!res.keep_alive()) break;
    }
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// state.range(0): 0 ordinary heads, 1 heads of one-letter fields; state.range(1): connections.
void BM_HeadFlood(benchmark::State& state) {
  const bool many = state.range(0) == 1;
  const int conns = static_cast<int>(state.range(1));
  FloodServer server;
  if (!server.ok()) {
    state.SkipWithError("the server could not listen on loopback");
    return;
  }
  std::string head = "POST /api/transport HTTP/1.1\r\nHost: 10.0.0.1:3001\r\nContent-Type: application/json\r\n"
                     "Content-Length: 0\r\n";
  if (many) {
    while (head.size() + 6 <= 16 * 1024) head += "a:\r\n";
  } else {
    head += "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept: */*\r\nAccept-Language: en\r\n"
            "Accept-Encoding: gzip, deflate\r\nOrigin: http://10.0.0.1:3001\r\nReferer: http://10.0.0.1:3001/\r\n"
            "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  const std::string token = auth::AuthConfig(secret()).create_token("band", auth::ClientScope::Stage, std::nullopt, 1);

  for (auto _ : state) {
    const uint64_t before = rss_kb();
    std::atomic<uint64_t> answers{0};
    std::atomic<uint64_t> peak{before};
    std::atomic<bool> flooding{true};
    const auto end = Clock::now() + kFlood;
    asio::io_context clients;
    for (int i = 0; i < conns; ++i)
      asio::co_spawn(clients,
                     flood_one(server.port(), "127.0.1." + std::to_string(1 + i % kAddresses), head, end, answers),
                     asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { clients.run(); });
    std::thread sampler([&] {
      while (flooding.load()) {
        peak = std::max<uint64_t>(peak.load(), rss_kb());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });

    // The band device, on a connection it keeps alive.
    std::vector<double> trips;
    {
      asio::io_context band_ioc;
      beast::tcp_stream band(band_ioc);
      band.socket().open(tcp::v4());
      band.socket().bind({asio::ip::make_address("127.0.2.1"), 0});
      band.connect({asio::ip::make_address("127.0.0.1"), server.port()});
      beast::flat_buffer buf;
      while (Clock::now() < end) {
        bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/state", 11};
        req.set(bhttp::field::host, "10.0.0.1:3001");
        req.set(bhttp::field::authorization, "Bearer " + token);
        const auto t0 = Clock::now();
        bhttp::write(band, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(band, buf, res);
        trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (res.result_int() != 200) state.SkipWithError("the band device was refused");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    for (auto& t : threads) t.join();
    flooding = false;
    sampler.join();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t after = rss_kb();
    state.counters["answers/s"] =
        static_cast<double>(answers.load()) / std::chrono::duration<double>(kFlood).count();
    state.counters["rss_peak_MB"] = static_cast<double>(peak.load() - before) / 1024;
    state.counters["rss_after_MB"] = (static_cast<double>(after) - static_cast<double>(before)) / 1024;
    state.counters["band_p50_ms"] = percentile(trips, 0.5);
    state.counters["band_p95_ms"] = percentile(trips, 0.95);
    state.counters["band_max_ms"] = percentile(trips, 1.0);
  }
  state.SetLabel(many ? "heads of one-letter fields" : "ordinary heads");
}

}  // namespace

BENCHMARK(BM_HeadFlood)
    ->ArgNames({"many_fields", "conns"})
    ->Args({0, 800})
    ->Args({1, 800})
    ->Args({0, 3000})
    ->Args({1, 3000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
