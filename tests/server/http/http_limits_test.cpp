// What the server does against clients that would exhaust it, over real sockets: requests the
// access check refuses are answered before their body is read, a JSON body has one deadline and
// an upload must keep moving, connections are capped per remote address and in all below the
// descriptor limit while this computer is still served, and accepting without descriptors pauses
// on a growing timer with one log line; and the memory budget's parts by rights, on its own. (Heads
// and trailers by their fields: http_fields_test.cpp.)
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "server_rig.hpp"
#include "support/eventually.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using nusk_test_http::connect_from;
using nusk_test_http::RigOptions;
using nusk_test_http::ServerRig;
using nusk_ws_server::kit::ManualClock;
namespace auth = nusk_ws_server::auth;

constexpr const char* kRemote = "127.0.0.2";  // poses as 10.0.0.2

using nusk_test::eventually;

std::vector<std::string> http_lines(const nusk_core::LogCapture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.entries())
    if (e.find(" nusk_ws_server::http: ") != std::string::npos) out.push_back(e);
  return out;
}

using nusk_test_http::Answer;
using nusk_test_http::read_answer;
using nusk_test_http::read_rest;

Answer get_state(beast::tcp_stream& s) {
  asio::write(s, asio::buffer(std::string("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  return read_answer(s);
}

TEST(HttpLimits, RefusedRequestsAreAnsweredBeforeTheirBodyIsSent) {
  ServerRig rig(RigOptions{true});
  asio::io_context ioc;
  auth::AuthConfig signer(nusk_test_http::test_secret());
  const std::string stage = signer.create_token("c", auth::ClientScope::Stage, std::nullopt, 1);
  struct Case {
    const char* what;
    std::string head;
    unsigned status;
    std::string body;
  };
  const std::string json = "Content-Type: application/json\r\n";
  const Case cases[] = {
      {"a 2 MiB JSON body without a token", "POST /api/songs HTTP/1.1\r\n" + json + "Content-Length: 2097152\r\n", 401,
       "An access token is required"},
      {"the same, waiting for 100 Continue",
       "POST /api/songs HTTP/1.1\r\n" + json + "Expect: 100-continue\r\nContent-Length: 2097152\r\n", 401,
       "An access token is required"},
      {"a chunked body", "POST /api/songs HTTP/1.1\r\n" + json + "Transfer-Encoding: chunked\r\n", 401,
       "An access token is required"},
      {"a 50 MiB upload", "POST /api/midi/upload HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                          "Content-Length: 52428800\r\n", 401, "An access token is required"},
      {"a malformed token", "POST /api/songs HTTP/1.1\r\nAuthorization: Bearer nonsense\r\n" + json +
                                "Content-Length: 2097152\r\n", 401, "invalid token format"},
      {"a stage token on the configuration", "POST /api/config HTTP/1.1\r\nAuthorization: Bearer " + stage + "\r\n" +
                                                 json + "Content-Length: 2097152\r\n", 403,
       std::string(nusk_ws_server::http::kScopeRefusedText)},
  };
  for (const auto& c : cases) {
    auto s = connect_from(ioc, rig.port(), kRemote);
    asio::write(s, asio::buffer(c.head + "Host: 127.0.0.1\r\n\r\n"));
    auto a = read_answer(s);
    ASSERT_FALSE(a.ec) << c.what << ": " << a.ec.message();
    EXPECT_EQ(a.res.result_int(), c.status) << c.what;
    EXPECT_EQ(a.res.body(), c.body) << c.what;
    EXPECT_FALSE(a.res.keep_alive()) << c.what;
    EXPECT_EQ(read_rest(s), asio::error::eof) << c.what;  // and the server stops sending
  }
  // A request without a body keeps its connection after the refusal.
  auto s = connect_from(ioc, rig.port(), kRemote);
  EXPECT_EQ(get_state(s).res.result_int(), 401);
  EXPECT_EQ(get_state(s).res.result_int(), 401);
  // From this computer the same header is asked for its body.
  auto local = connect_from(ioc, rig.port());
  asio::write(local, asio::buffer(cases[1].head + "Host: 127.0.0.1\r\n\r\n"));
  bhttp::response<bhttp::empty_body> cont;
  beast::flat_buffer buf;
  bhttp::read(local, buf, cont);
  EXPECT_EQ(cont.result_int(), 100);
}

TEST(HttpLimits, JsonBodyHasOneDeadlineForAllItsPieces) {
  ManualClock clock;
  ServerRig rig(RigOptions{false, &clock});
  asio::io_context ioc;
  auto s = connect_from(ioc, rig.port());
  asio::write(s, asio::buffer(std::string("POST /api/songs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                          "Content-Length: 100\r\n\r\n{\"name\":")));
  ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));  // the body's deadline
  clock.advance(29s);
  asio::write(s, asio::buffer(std::string("\"slow")));  // a piece in time does not extend it
  ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
  clock.advance(2s);
  auto a = read_answer(s);
  ASSERT_FALSE(a.ec) << a.ec.message();
  EXPECT_EQ(a.res.result_int(), 400);
  EXPECT_EQ(a.res.body(), "Failed to buffer the request body: The socket was closed due to a timeout");
  EXPECT_FALSE(a.res.keep_alive());
}

TEST(HttpLimits, UploadThatMovesTooLittleIn30SecondsIsClosed) {
  ManualClock clock;
  ServerRig rig(RigOptions{false, &clock});
  asio::io_context ioc;
  auto s = connect_from(ioc, rig.port());
  asio::write(s, asio::buffer(std::string("POST /api/midi/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Content-Type: multipart/form-data; boundary=b\r\n"
                                          "Content-Length: 1048576\r\n\r\n")));
  ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
  clock.advance(20s);
  // 64 KiB within the first 30 s: the next 30 s start when they have arrived.
  asio::write(s, asio::buffer(std::string(64 * 1024, 'x')));
  ASSERT_TRUE(eventually([&] { return rig.upload_bytes() == 64 * 1024; }));
  clock.advance(29s);
  asio::write(s, asio::buffer(std::string(1024, 'x')));
  ASSERT_TRUE(eventually([&] { return rig.upload_bytes() == 65 * 1024; }));
  clock.advance(2s);  // 31 s with only 1 KiB
  auto a = read_answer(s);
  ASSERT_FALSE(a.ec) << a.ec.message();
  EXPECT_EQ(a.res.result_int(), 400);
  EXPECT_EQ(a.res.body(), "failed");
  EXPECT_FALSE(a.res.keep_alive());
}

TEST(HttpLimits, ConnectionsPerRemoteAddressAreCappedWhileOthersAreServed) {
  ManualClock clock;
  ServerRig rig(RigOptions{false, &clock});
  asio::io_context ioc;
  nusk_core::LogCapture cap;
  std::vector<beast::tcp_stream> held;
  for (size_t i = 0; i < nusk_ws_server::http::kConnectionsPerAddress; ++i) {
    held.push_back(connect_from(ioc, rig.port(), kRemote));
    ASSERT_EQ(get_state(held.back()).res.body(), "hello") << i;
  }
  auto refused = [&] {
    auto s = connect_from(ioc, rig.port(), kRemote);
    return get_state(s).ec;  // closed without an answer
  };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(refused()) << i;
  // Another device and this computer are served meanwhile.
  for (const char* source : {"127.0.0.3", "127.0.0.1"}) {
    auto s = connect_from(ioc, rig.port(), source);
    EXPECT_EQ(get_state(s).res.body(), "hello") << source;
  }
  // One report for the refusals within a minute, then the next with the count of those between.
  EXPECT_EQ(http_lines(cap), (std::vector<std::string>{
                                 " WARN nusk_ws_server::http: Refusing connections over the limits (64 per remote "
                                 "address, " + std::to_string(nusk_ws_server::http::remote_connection_limit(
                                                   [] { rlimit r{}; getrlimit(RLIMIT_NOFILE, &r); return r.rlim_cur; }())) +
                                 " remote in all): 1 refused, the latest from 10.0.0.2 (64 remote connections and files open)"}));
  clock.advance(61s);
  EXPECT_TRUE(refused());
  ASSERT_EQ(http_lines(cap).size(), 2u);
  EXPECT_NE(http_lines(cap)[1].find(": 3 refused, the latest from 10.0.0.2"), std::string::npos) << http_lines(cap)[1];
  // A connection that ends gives its place back.
  held.pop_back();
  EXPECT_TRUE(eventually([&] {
    auto s = connect_from(ioc, rig.port(), kRemote);
    return get_state(s).res.body() == "hello";
  }));
}

// Headers and bodies of remote requests share one memory budget, charged before the bytes are
// asked for: a request that would pass it is answered 503 and closed, while this computer's
// requests are never counted nor refused.
TEST(HttpLimits, RemoteRequestsShareOneMemoryBudgetWhileThisComputerIsServed) {
  RigOptions o;
  o.memory_budget = 100 * 1024;
  ServerRig rig(o);
  asio::io_context ioc;
  nusk_core::LogCapture cap;
  const std::string body(60000, 'x');
  const std::string head = "POST /api/songs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 60000\r\n";
  // The header alone, asking to be told when the body may come: once told, the body is charged.
  auto announce = [&](const char* source) {
    auto s = connect_from(ioc, rig.port(), source);
    asio::write(s, asio::buffer(head + "Expect: 100-continue\r\n\r\n"));
    return s;
  };
  auto a = announce(kRemote);
  bhttp::response<bhttp::empty_body> cont;
  beast::flat_buffer buf;
  bhttp::read(a, buf, cont);
  ASSERT_EQ(cont.result_int(), 100);
  EXPECT_GT(rig.memory_held(), 60000u);

  // Another device's 60000 bytes do not fit beside them.
  auto b = announce("127.0.0.3");
  auto refused = read_answer(b);
  ASSERT_FALSE(refused.ec) << refused.ec.message();
  EXPECT_EQ(refused.res.result_int(), 503);
  EXPECT_EQ(refused.res.body(), nusk_ws_server::http::kServerBusyText);
  EXPECT_FALSE(refused.res.keep_alive());
  EXPECT_EQ(read_rest(b), asio::error::eof);
  // This computer is served meanwhile, with the same request.
  auto local = connect_from(ioc, rig.port());
  asio::write(local, asio::buffer(head + "\r\n" + body));
  EXPECT_EQ(read_answer(local).res.body(), "60000");

  // The first request ends and gives its bytes back: the other device is served.
  asio::write(a, asio::buffer(body));
  auto done = read_answer(a);
  EXPECT_EQ(done.res.body(), "60000");
  EXPECT_TRUE(done.res.keep_alive());
  EXPECT_TRUE(eventually([&] { return rig.memory_held() < 4096; }));
  auto again = connect_from(ioc, rig.port(), "127.0.0.3");
  asio::write(again, asio::buffer(head + "\r\n" + body));
  EXPECT_EQ(read_answer(again).res.body(), "60000");
  const auto lines = http_lines(cap);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(" WARN nusk_ws_server::http: Refusing requests over the memory budget (", 0), 0u);
  EXPECT_NE(lines[0].find(" of 102400 bytes held by remote requests): 1 refused, the latest from 10.0.0.3"),
            std::string::npos)
      << lines[0];
}

// The budget told apart by rights: with access control on, connections without an accepted token
// share a quarter of it and those whose token was accepted the rest; accepting a token moves what
// the connection holds, even past the accepted part's size (which then refuses more until it is
// given back). With access control off all draw on the whole budget.
TEST(HttpLimits, TheMemoryBudgetIsToldApartByRights) {
  using nusk_ws_server::http::PeerLimits;
  using nusk_ws_server::http::RemoteLimits;
  using nusk_ws_server::http::Standing;
  ManualClock clock;
  auto limits = std::make_shared<RemoteLimits>(64, 4000, clock);
  auto a = std::make_shared<PeerLimits>(limits, "10.0.0.2");
  auto b = std::make_shared<PeerLimits>(limits, "10.0.0.3");
  auto sa = a->share();
  auto sb = b->share();
  // Off: one budget, whoever holds it.
  EXPECT_TRUE(sa.resize(3000));
  EXPECT_FALSE(sb.resize(1001));
  EXPECT_TRUE(sb.resize(1000));
  ASSERT_TRUE(sa.resize(0) && sb.resize(0));

  limits->tell_rights_apart(true);
  EXPECT_TRUE(sa.resize(1000));  // the token-less quarter, full
  EXPECT_FALSE(sb.resize(1));
  b->accept_token();
  EXPECT_FALSE(sb.resize(3001));
  EXPECT_TRUE(sb.resize(3000));  // the rest, full, beside the full quarter
  EXPECT_EQ(limits->memory_held(Standing::Tokenless), 1000u);
  EXPECT_EQ(limits->memory_held(Standing::Accepted), 3000u);
  // Accepted with its bytes held: they move all the same, and its later shares draw on the rest.
  a->accept_token();
  EXPECT_EQ(limits->memory_held(Standing::Tokenless), 0u);
  EXPECT_EQ(limits->memory_held(Standing::Accepted), 4000u);
  auto sa2 = a->share();
  EXPECT_FALSE(sa2.resize(1));
  ASSERT_TRUE(sa.resize(0) && sb.resize(2000));
  EXPECT_FALSE(sa2.resize(1001));
  EXPECT_TRUE(sa2.resize(1000));
  // The quarter is free again for those without a token.
  auto c = std::make_shared<PeerLimits>(limits, "10.0.0.4");
  auto sc = c->share();
  EXPECT_TRUE(sc.resize(1000));
  EXPECT_FALSE(sc.resize(1001));
  sa2 = {};
  sb = {};
  sc = {};
  EXPECT_EQ(limits->memory_held(), 0u);
}

// A reply made for another device is charged to the budget from when it is made until it is
// written: a device that asks and does not read holds its reply's bytes, and the reply to a request
// that changes nothing (GET) that does not fit is answered 503 and its connection closed. The reply
// to a request that acted is written all the same, and this computer is never counted nor refused.
TEST(HttpLimits, RepliesHeldForAnotherDeviceCountAgainstTheBudget) {
  constexpr size_t kMiB = 1024 * 1024;
  RigOptions o;
  o.memory_budget = 20 * kMiB;
  o.reply = std::string(8 * kMiB, 'r');  // more than the sockets' buffers take on loopback
  ServerRig rig(o);
  asio::io_context ioc;
  const std::string get = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Two devices ask and stop reading: each reply is held, and charged, while it waits.
  auto a = connect_from(ioc, rig.port(), "127.0.0.2");
  asio::write(a, asio::buffer(get));
  ASSERT_TRUE(eventually([&] { return rig.memory_held() >= 8 * kMiB; })) << rig.memory_held();
  auto b = connect_from(ioc, rig.port(), "127.0.0.3");
  asio::write(b, asio::buffer(get));
  ASSERT_TRUE(eventually([&] { return rig.memory_held() >= 16 * kMiB; })) << rig.memory_held();
  EXPECT_LE(rig.memory_held(), 20 * kMiB);

  // A third device's reply does not fit.
  auto c = connect_from(ioc, rig.port(), "127.0.0.4");
  asio::write(c, asio::buffer(get));
  auto busy = read_answer(c);
  ASSERT_FALSE(busy.ec) << busy.ec.message();
  EXPECT_EQ(busy.res.result_int(), 503);
  EXPECT_EQ(busy.res.body(), nusk_ws_server::http::kServerBusyText);
  EXPECT_FALSE(busy.res.keep_alive());
  EXPECT_EQ(read_rest(c), asio::error::eof);
  c.close();
  // A device whose request acted gets its reply all the same, and this computer gets its own.
  auto d = connect_from(ioc, rig.port(), "127.0.0.5");
  asio::write(d, asio::buffer(std::string("POST /api/songs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}")));
  auto acted = read_answer(d);
  EXPECT_EQ(acted.res.result_int(), 200);
  EXPECT_EQ(acted.res.body().size(), 8 * kMiB);
  auto local = connect_from(ioc, rig.port());
  EXPECT_EQ(get_state(local).res.body().size(), 8 * kMiB);

  // The devices that stopped reading go: what their replies held is given back.
  a.close();
  b.close();
  EXPECT_TRUE(eventually([&] { return rig.memory_held() < 4096; })) << rig.memory_held();
}

// True when the server has sent something (an answer) on `s`.
bool answered(beast::tcp_stream& s) {
  pollfd p{s.socket().native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// An unfinished header holds what it received, within the same budget; this computer is served
// meanwhile, and its headers too are limited to 16 KiB.
TEST(HttpLimits, UnfinishedHeadersHoldTheirBytesWithinTheBudget) {
  RigOptions o;
  o.memory_budget = 64 * 1024;
  ServerRig rig(o);
  asio::io_context ioc;
  // 10,000 bytes of a header that never ends.
  const std::string unfinished = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(9955, 'a');
  std::vector<beast::tcp_stream> slow;
  std::optional<Answer> refused;
  for (char n = '2'; n <= '9' && !refused; ++n) {
    const uint64_t before = rig.memory_held();
    const std::string source = std::string("127.0.0.") + n;
    slow.push_back(connect_from(ioc, rig.port(), source.c_str()));
    asio::write(slow.back(), asio::buffer(unfinished));
    ASSERT_TRUE(eventually([&] { return rig.memory_held() >= before + 10000 || answered(slow.back()); }));
    if (answered(slow.back())) refused = read_answer(slow.back());
    EXPECT_LE(rig.memory_held(), o.memory_budget);
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_GE(slow.size(), 4u);  // at least three held before one did not fit
  EXPECT_EQ(refused->res.result_int(), 503);
  EXPECT_FALSE(refused->res.keep_alive());

  auto local = connect_from(ioc, rig.port());
  EXPECT_EQ(get_state(local).res.body(), "hello");
  asio::write(local, asio::buffer("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(16384, 'a') +
                                  "\r\n\r\n"));
  auto too_long = read_answer(local);
  EXPECT_EQ(too_long.res.result_int(), 400);
  EXPECT_FALSE(too_long.res.keep_alive());

  // Slow headers that go give their bytes back.
  slow.clear();
  ASSERT_TRUE(eventually([&] { return rig.memory_held() == 0; })) << rig.memory_held();
  auto next = connect_from(ioc, rig.port(), "127.0.0.9");
  EXPECT_EQ(get_state(next).res.body(), "hello");
}

// Fills every free descriptor of the process; closed again when it goes.
class DescriptorFiller {
 public:
  explicit DescriptorFiller(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = limit;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
  }
  ~DescriptorFiller() {
    release();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  void release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  rlimit saved_{};
  std::vector<int> fds_;
};

TEST(HttpLimits, WithoutDescriptorsAcceptingPausesAndLogsOnce) {
  ManualClock clock;
  ServerRig rig(RigOptions{false, &clock});
  asio::io_context ioc;
  nusk_core::LogCapture cap;
  beast::tcp_stream client(ioc);
  client.socket().open(asio::ip::tcp::v4());  // its descriptor taken before there are none
  {
    DescriptorFiller full(256);
    client.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), rig.port()));
    ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));  // the listener pauses
    // Failed again after each pause, and still one line.
    for (int i = 0; i < 5; ++i) {
      clock.advance(1s);
      ASSERT_TRUE(eventually([&] { return clock.pending() == 1; }));
    }
    EXPECT_EQ(http_lines(cap), (std::vector<std::string>{"ERROR nusk_ws_server::http: accept error: Too many open files"}));
    full.release();
    clock.advance(1s);
  }
  client.expires_after(20s);
  EXPECT_EQ(get_state(client).res.body(), "hello");
  EXPECT_EQ(http_lines(cap).size(), 1u);
}

// Process CPU time in milliseconds.
long cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Opens `n` connections from 127.0.0.2 to the port read from `in`, reports on `out`, and holds
// them until `in` is closed. Runs in a child process, so that they take none of the server's
// descriptors.
[[noreturn]] void hold_connections(int in, int out, int n) {
  uint16_t port = 0;
  if (::read(in, &port, sizeof port) != sizeof port) ::_exit(1);
  std::vector<int> socks;
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
      ::_exit(2);
    socks.push_back(fd);
  }
  const char ready = 'r';
  if (::write(out, &ready, 1) != 1) ::_exit(3);
  char c;
  while (::read(in, &c, 1) > 0) {
  }
  ::_exit(0);
}

TEST(HttpLimits, DescriptorLimitOf64Under120IdleConnections) {
  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t pid = ::fork();  // before any thread of this process exists
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    hold_connections(to_child[0], from_child[1], 120);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    nusk_core::LogCapture cap;
    ServerRig rig(RigOptions{false, nullptr, 2});
    const uint16_t port = rig.port();
    ASSERT_EQ(::write(to_child[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    pollfd p{from_child[0], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char ready = 0;
    ASSERT_EQ(::read(from_child[0], &ready, 1), 1);
    // 32 held (64 less the reserve), the others refused.
    ASSERT_TRUE(eventually([&] { return !http_lines(cap).empty(); }));

    const long cpu0 = cpu_ms();
    const auto until = std::chrono::steady_clock::now() + 300ms;
    asio::io_context ioc;
    for (int i = 0; i < 5; ++i) {
      auto s = connect_from(ioc, port);
      EXPECT_EQ(get_state(s).res.body(), "hello") << i;
    }
    std::this_thread::sleep_until(until);  // the listener is idle meanwhile, not spinning
    EXPECT_LT(cpu_ms() - cpu0, 150);
    const auto lines = http_lines(cap);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("): 1 refused, the latest from 10.0.0.2 (32 remote connections and files open)"), std::string::npos)
        << lines[0];
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(from_child[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
