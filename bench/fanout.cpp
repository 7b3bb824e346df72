// Broadcast fan-out of the WebSocket server against a small Node.js server on the `ws` package
// (bench/fanout_node/server.js), measured in the same run by the same Beast clients.
//
// Our server runs in-process on an ephemeral loopback port with the program's own thread count,
// the real HTTP listener, /ws upgrade and connection code; N clients (1, 16, 128) connect from
// this computer and are admitted directly. A mixer-state message of a full band show (24
// channels with six sends and effects each, six buses) goes out through ServerState::broadcast,
// so the real serialisation and fan-out path are measured. The Node.js server broadcasts the
// same message, serialised once per broadcast with JSON.stringify.
//
// Each message carries its send time: the first channel's name starts with "@" and the
// CLOCK_MONOTONIC time in nanoseconds (20 digits), taken just before the message is serialised.
// Both servers and the clients read the same clock (steady_clock and Node's hrtime), so a client
// computes the delivery latency from the text alone.
//
// Two rates: 100 messages per second, a busy stream of whole-state updates that every server
// should deliver in full, which shows latency; and 1000 per second, which at 128 clients asks
// for more than loopback and either server can carry (about 2.7 GB/s), which shows throughput
// and how latency behaves under overload. Each case broadcasts for a warm-up of 0.5 s, then
// measures for 4 s (by arrival time), then goes on for 0.2 s so the window ends in steady state.
//
// Counters: msgs/s delivered over all clients in the window, offered/s (rate × clients), the
// 50th and 99th percentile latency in ms, the message size, the processor time of the server and
// of the clients over the wall time (cores busy), and for our server the processor time of one
// broadcast call (serialisation and publication, once per message). A comparison with the ratios
// follows the table. The Node.js cases need `node` and the `ws` package in
// <build>/bench/fanout_node/node_modules (scripts/bench installs it); without them they are
// skipped.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>

#include "audio_engine/control.hpp"
#include "server/http/router.hpp"
#include "server/http/server.hpp"
#include "server/remote/ws_connection.hpp"
#include "show/state/server_state.hpp"
#include "protocol/protocol.hpp"
#include "show_mix.hpp"

#ifndef NUSK_FANOUT_NODE_SERVER
#define NUSK_FANOUT_NODE_SERVER "bench/fanout_node/server.js"
#endif
#ifndef NUSK_FANOUT_NODE_MODULES
#define NUSK_FANOUT_NODE_MODULES "build/release/bench/fanout_node/node_modules"
#endif

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using asio::ip::tcp;
using nusk_core::audio_types::MixerState;
using nusk_bench::show_mix;
using nusk_ws_server::protocol::ServerMessage;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kWarmUp = std::chrono::milliseconds(500);
constexpr auto kWindow = std::chrono::milliseconds(4000);
constexpr auto kTail = std::chrono::milliseconds(200);
constexpr int kClientThreads = 4;
constexpr size_t kStampDigits = 20;

double cpu_clock_seconds(clockid_t id) {
  timespec ts{};
  if (::clock_gettime(id, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double thread_cpu_seconds(std::thread& t) {
  clockid_t id;
  if (::pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  return cpu_clock_seconds(id);
}

int64_t mono_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count(); }

// "@" and the time in nanoseconds, 20 digits.
std::string stamp(int64_t ns) {
  std::string s(1 + kStampDigits, '0');
  s[0] = '@';
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, ns);
  const size_t n = static_cast<size_t>(r.ptr - digits);
  std::copy(digits, r.ptr, s.end() - static_cast<std::ptrdiff_t>(n));
  return s;
}

// The send time a broadcast carries, read from the first "name" member of the text.
std::optional<int64_t> stamp_of(std::string_view text) {
  constexpr std::string_view key = "\"name\":\"@";
  const size_t at = text.find(key);
  if (at == std::string_view::npos || at > 128 || text.size() < at + key.size() + kStampDigits) return std::nullopt;
  const char* first = text.data() + at + key.size();
  int64_t v = 0;
  auto r = std::from_chars(first, first + kStampDigits, v);
  if (r.ec != std::errc() || r.ptr != first + kStampDigits) return std::nullopt;
  return v;
}

// ---- the servers ----------------------------------------------------------------------------

class Target {
 public:
  virtual ~Target() = default;
  virtual uint16_t port() const = 0;
  virtual const char* path() const = 0;
  // Waits until `n` clients receive broadcasts; false when they do not within 10 s.
  virtual bool wait_clients(size_t n) = 0;
  // Broadcasts `rate` messages per second for `d`; returns when done.
  virtual bool broadcast_for(int rate, std::chrono::milliseconds d) = 0;
  // Processor time the server has used so far, in seconds; `others` is what this process spent
  // on anything but the server (the clients).
  virtual double cpu_seconds(double others) const = 0;
};

template <class P>
bool poll_until(P pred) {
  const auto end = SteadyClock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Our server, in-process: the state, the HTTP listener with the /ws door, and as many threads as
// the program gives its runtime.
class OurServer final : public Target {
 public:
  explicit OurServer(MixerState mix) : mix_(mix) {
    auto [producer, consumer] = nusk_audio_engine::stream::make_control_ring();
    consumer_.emplace(std::move(consumer));
    auto cfg = nusk_core::types::ServerConfig::default_config();
    cfg.stream_config.sample_rate = 48000;
    state_ = std::make_shared<nusk_ws_server::ServerState>(
        std::move(producer), std::move(mix), std::move(cfg),
        std::make_shared<nusk_audio_engine::playback::PlaybackState>(),
        std::make_shared<nusk_audio_engine::recording::RecordingState>(), std::nullopt, 0,
        std::make_shared<nusk_ws_server::auth::AuthConfig>(nusk_ws_server::auth::AuthConfig::Secret{}));
    server_.emplace(ioc_.get_executor(), std::make_shared<nusk_ws_server::http::Router>(),
                    nusk_ws_server::make_handle_socket(state_, connections_));
    ok_ = server_->listen("127.0.0.1", 0).ok();
    server_->start();
    const unsigned n = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~OurServer() override {
    server_->stop();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  bool ok() const { return ok_; }
  uint16_t port() const override { return server_->port(); }
  const char* path() const override { return "/ws"; }
  bool wait_clients(size_t n) override {
    return poll_until([&] { return connections_->client_count.load() == n; });
  }
  // The whole process but the clients: the runtime's threads, the broadcasting thread, the
  // timer thread of the clock.
  double cpu_seconds(double others) const override {
    return cpu_clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - others;
  }
  bool broadcast_for(int rate, std::chrono::milliseconds d) override {
    ServerMessage msg{ServerMessage::MixerState{mix_.channels, mix_.buses}};
    std::string& name = std::get<ServerMessage::MixerState>(msg.v).channels[0].name;
    const std::string kick = name;
    const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
    const int64_t total = static_cast<int64_t>(rate) * d.count() / 1000;
    const auto t0 = SteadyClock::now();
    double cpu = 0;
    for (int64_t k = 0; k < total; ++k) {
      std::this_thread::sleep_until(t0 + k * period);
      name = stamp(mono_ns()) + " " + kick;
      const double c0 = cpu_clock_seconds(CLOCK_THREAD_CPUTIME_ID);
      state_->broadcast(msg);
      cpu += cpu_clock_seconds(CLOCK_THREAD_CPUTIME_ID) - c0;
    }
    broadcast_us_ = total > 0 ? cpu * 1e6 / static_cast<double>(total) : 0;
    return true;
  }
  // Processor time of one broadcast call (serialising and publishing), in µs, in the last run.
  double broadcast_us() const { return broadcast_us_; }

 private:
  MixerState mix_;
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::optional<nusk_audio_engine::stream::ControlConsumer> consumer_;
  std::shared_ptr<nusk_ws_server::ServerState> state_;
  std::shared_ptr<nusk_ws_server::Connections> connections_ = std::make_shared<nusk_ws_server::Connections>();
  std::optional<nusk_ws_server::http::Server> server_;
  std::vector<std::thread> threads_;
  bool ok_ = false;
  double broadcast_us_ = 0;
};

// The Node.js server as a child process, driven through its standard input and output.
class NodeServer final : public Target {
 public:
  NodeServer(const fs::path& script, const fs::path& modules, const fs::path& template_file) {
    if (!fs::exists(script)) {
      error_ = "no " + script.string();
      return;
    }
    if (!fs::exists(modules / "ws")) {
      error_ = "the ws package is not installed in " + modules.string() +
               " (scripts/bench installs it: npm install --prefix <build>/bench/fanout_node ws@8)";
      return;
    }
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    ::setenv("NODE_PATH", modules.c_str(), 1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string s = script.string(), t = template_file.string();
    char node[] = "node";
    char* argv[] = {node, s.data(), t.data(), nullptr};
    const int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    if (rc != 0) {
      pid_ = 0;
      error_ = "cannot start node (scripts/bootstrap installs it)";
      return;
    }
    const std::string line = read_line();
    if (line.rfind("listening ", 0) != 0) {
      error_ = "the Node.js server did not start: " + line;
      return;
    }
    port_ = static_cast<uint16_t>(std::stoi(line.substr(10)));
  }
  ~NodeServer() override {
    if (to_) ::fclose(to_);  // end of input: the server exits
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (from_) ::fclose(from_);
  }
  const std::string& error() const { return error_; }
  uint16_t port() const override { return port_; }
  const char* path() const override { return "/"; }
  // The server counts a client from the moment it sends the 101 the client has read.
  bool wait_clients(size_t) override { return true; }
  // User and system time of the child, from /proc.
  double cpu_seconds(double) const override {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) std::from_chars(f.data(), f.data() + f.size(), utime);
      if (i == 15) std::from_chars(f.data(), f.data() + f.size(), stime);
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  bool broadcast_for(int rate, std::chrono::milliseconds d) override {
    std::fprintf(to_, "go %d %lld\n", rate, static_cast<long long>(d.count()));
    std::fflush(to_);
    return read_line().rfind("done ", 0) == 0;
  }

 private:
  std::string read_line() {
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }

  pid_t pid_ = 0;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  uint16_t port_ = 0;
  std::string error_;
};

// ---- the clients ----------------------------------------------------------------------------

// The measurement window, by arrival time (steady-clock nanoseconds).
struct Window {
  std::atomic<int64_t> start{INT64_MAX};
  std::atomic<int64_t> end{INT64_MAX};
};

struct ClientConn {
  explicit ClientConn(asio::io_context& ioc) : ws(asio::make_strand(ioc)) {}
  websocket::stream<beast::tcp_stream> ws;
  std::vector<int64_t> latencies;  // of the broadcasts that arrived in the window
  size_t size = 0;                 // of the last broadcast
};

asio::awaitable<void> read_loop(std::shared_ptr<ClientConn> c, const Window& w, std::atomic<int>& running) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await c->ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const int64_t now = mono_ns();
    if (c->ws.got_text()) {
      const auto data = buf.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      if (auto sent = stamp_of(text)) {
        c->size = text.size();
        if (now >= w.start.load(std::memory_order_relaxed) && now < w.end.load(std::memory_order_relaxed))
          c->latencies.push_back(now - *sent);
      }
    }
    buf.consume(buf.size());
  }
  running.fetch_sub(1, std::memory_order_release);
}

class ClientSet {
 public:
  ClientSet() {
    for (int i = 0; i < kClientThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~ClientSet() {
    close_all();
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  bool connect(uint16_t port, const char* path, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto c = std::make_shared<ClientConn>(ioc_);
      beast::error_code ec;
      beast::get_lowest_layer(c->ws).socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) beast::get_lowest_layer(c->ws).socket().set_option(tcp::no_delay(true), ec);
      if (!ec) c->ws.handshake("127.0.0.1:" + std::to_string(port), path, ec);
      if (ec) return false;
      running_.fetch_add(1);
      asio::co_spawn(c->ws.get_executor(), read_loop(c, window, running_), asio::detached);
      clients_.push_back(std::move(c));
    }
    return true;
  }

  // Closes every socket and waits until every reader has ended.
  void close_all() {
    for (auto& c : clients_) {
      asio::post(c->ws.get_executor(), [c] {
        beast::error_code ec;
        beast::get_lowest_layer(c->ws).socket().close(ec);
      });
    }
    poll_until([&] { return running_.load(std::memory_order_acquire) == 0; });
  }

  const std::vector<std::shared_ptr<ClientConn>>& clients() const { return clients_; }

  double cpu_seconds() {
    double sum = 0;
    for (auto& t : threads_) sum += thread_cpu_seconds(t);
    return sum;
  }

  Window window;

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<ClientConn>> clients_;
  std::atomic<int> running_{0};
};

// ---- the cases ------------------------------------------------------------------------------

struct Result {
  double server_cores = 0;  // processor time over wall time while broadcasting
  double client_cores = 0;
  double delivered_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
};

struct Env {
  fs::path home;
  MixerState mix;
  std::string template_text;
  std::unique_ptr<OurServer> ours;
  std::unique_ptr<NodeServer> node;
  std::map<std::tuple<int, int, int>, Result> results;  // (rate, clients, impl) → result
};
Env* g_env = nullptr;

enum Impl { kOurs = 0, kNode = 1 };
const char* const kImplNames[] = {"nusk", "node_ws"};

double percentile_ms(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / 1e6;
}

void BM_Fanout(benchmark::State& st, Impl impl, int clients, int rate) {
  Target* target = impl == kOurs ? static_cast<Target*>(g_env->ours.get()) : g_env->node.get();
  if (impl == kNode && !g_env->node->error().empty()) {
    st.SkipWithError(g_env->node->error().c_str());
    return;
  }
  Result res;
  size_t size = 0;
  for (auto _ : st) {
    ClientSet set;
    if (!set.connect(target->port(), target->path(), static_cast<size_t>(clients))) {
      st.SkipWithError("a client could not connect");
      return;
    }
    if (!target->wait_clients(static_cast<size_t>(clients))) {
      st.SkipWithError("the clients were not all admitted");
      return;
    }
    const int64_t go = mono_ns();
    set.window.start = go + std::chrono::nanoseconds(kWarmUp).count();
    set.window.end = go + std::chrono::nanoseconds(kWarmUp + kWindow).count();
    const double client_cpu0 = set.cpu_seconds();
    const double server_cpu0 = target->cpu_seconds(client_cpu0);
    if (!target->broadcast_for(rate, kWarmUp + kWindow + kTail)) {
      st.SkipWithError("the broadcast did not finish");
      return;
    }
    const double wall = static_cast<double>(mono_ns() - go) / 1e9;
    const double client_cpu1 = set.cpu_seconds();
    res.server_cores = (target->cpu_seconds(client_cpu1) - server_cpu0) / wall;
    res.client_cores = (client_cpu1 - client_cpu0) / wall;
    set.close_all();
    std::vector<int64_t> all;
    for (const auto& c : set.clients()) {
      all.insert(all.end(), c->latencies.begin(), c->latencies.end());
      size = std::max(size, c->size);
    }
    res.delivered_per_s = static_cast<double>(all.size()) / std::chrono::duration<double>(kWindow).count();
    res.p50_ms = percentile_ms(all, 0.50);
    res.p99_ms = percentile_ms(all, 0.99);
    st.SetIterationTime(std::chrono::duration<double>(kWindow).count());
  }
  if (impl == kOurs) {
    st.counters["broadcast_us"] = g_env->ours->broadcast_us();
    g_env->ours->wait_clients(0);
  }
  st.counters["msgs/s"] = res.delivered_per_s;
  st.counters["offered/s"] = static_cast<double>(rate) * clients;
  st.counters["p50_ms"] = res.p50_ms;
  st.counters["p99_ms"] = res.p99_ms;
  st.counters["bytes"] = static_cast<double>(size);
  st.counters["server_cores"] = res.server_cores;
  st.counters["client_cores"] = res.client_cores;
  g_env->results[{rate, clients, impl}] = res;
}

void print_comparison() {
  const auto& r = g_env->results;
  if (r.empty()) return;
  fmt::print("\nFan-out of a {}-byte MixerState message, nusk against Node.js ws (same clients, same run)\n",
             g_env->template_text.size());
  fmt::print("{:>6} {:>7} | {:>10} {:>10} {:>6} | {:>9} {:>9} {:>6} | {:>9} {:>9} | {}\n", "rate/s", "clients",
             "nusk msg/s", "node msg/s", "ratio", "nusk p99", "node p99", "ratio", "nusk p50", "node p50",
             "server cores nusk/node");
  for (const auto& [key, ours] : r) {
    const auto [rate, clients, impl] = key;
    if (impl != kOurs) continue;
    auto it = r.find({rate, clients, kNode});
    const Result node = it == r.end() ? Result{} : it->second;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    fmt::print("{:>6} {:>7} | {:>10.0f} {:>10.0f} {:>5.2f}x | {:>7.2f}ms {:>7.2f}ms {:>5.2f}x | {:>7.2f}ms {:>7.2f}ms | "
               "{:.2f} / {:.2f}\n",
               rate, clients, ours.delivered_per_s, node.delivered_per_s,
               ratio(ours.delivered_per_s, node.delivered_per_s), ours.p99_ms, node.p99_ms,
               ratio(ours.p99_ms, node.p99_ms), ours.p50_ms, node.p50_ms, ours.server_cores, node.server_cores);
  }
  fmt::print("goal: msg/s ratio >= 2 where the load saturates the servers, p99 ratio <= 0.5\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The server state reads the library: give it an empty data folder of its own.
  std::string home = (fs::temp_directory_path() / "nusk-bench-fanout-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 1;
  ::setenv("HOME", home.c_str(), 1);
  ::signal(SIGPIPE, SIG_IGN);

  Env env;
  g_env = &env;
  env.home = home;
  env.mix = show_mix();
  env.template_text = nusk_ws_server::protocol::mixer_state_message_text(env.mix.channels, env.mix.buses);
  const fs::path template_file = env.home / "mixer_state.json";
  std::ofstream(template_file) << env.template_text;
  env.ours = std::make_unique<OurServer>(env.mix);
  if (!env.ours->ok()) {
    std::fprintf(stderr, "the server could not listen on loopback\n");
    return 1;
  }
  env.node = std::make_unique<NodeServer>(NUSK_FANOUT_NODE_SERVER, NUSK_FANOUT_NODE_MODULES, template_file);

  // Both servers case by case, so a change in the machine's load touches both alike.
  for (int rate : {100, 1000}) {
    for (int clients : {1, 16, 128}) {
      for (Impl impl : {kOurs, kNode}) {
        const std::string name = std::string("BM_Fanout/") + kImplNames[impl] + "/clients:" + std::to_string(clients) +
                                 "/rate:" + std::to_string(rate);
        benchmark::RegisterBenchmark(name.c_str(), BM_Fanout, impl, clients, rate)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  print_comparison();
  benchmark::Shutdown();

  env.node.reset();
  env.ours.reset();
  g_env = nullptr;
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
