// nusk-ws: a small WebSocket client for the remote-control server.
//
//   nusk-ws URL [--token T] [--scope S] [--bus B] [--send JSON | --pause SECONDS]... [--wait SECONDS]
//           [--frames N]
//
// Connects to URL (ws://HOST[:PORT][/PATH], path /ws when none is given) with the token, scope
// and bus as query parameters and prints every text frame on a line of its own and every binary
// frame as one line "binary <bytes> kind=<k> n=<n>", from the handshake on. Meanwhile it sends the
// --send texts in order; a --pause between them waits that long before the next one (frames go on
// being printed). It stops after N frames, SECONDS (default 2) after the last send, or when the
// server closes the connection; the sends are always all made. A refused handshake or a
// connection failure prints the error on standard error with exit status 1; bad arguments give
// the usage and status 2.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace urls = boost::urls;
using asio::ip::tcp;

// One step of what is sent: a text, or a pause before the next step.
struct Pause {
  double secs = 0;
};
using Step = std::variant<std::string, Pause>;

struct Options {
  urls::url url;
  std::vector<Step> steps;
  double wait_secs = 2.0;
  std::optional<uint64_t> frames;
};

int usage() {
  std::cerr << "usage: nusk-ws URL [--token T] [--scope S] [--bus B] [--send JSON | --pause SECONDS]... "
               "[--wait SECONDS] [--frames N]\n";
  return 2;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

uint16_t u16_le(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

// "binary 34 kind=1 n=3"; a frame too short for the kind and count shows only its size.
std::string binary_summary(const std::string& bytes) {
  std::string line = "binary " + std::to_string(bytes.size());
  if (bytes.size() >= 4) {
    line += " kind=" + std::to_string(u16_le(bytes, 0)) + " n=" + std::to_string(u16_le(bytes, 2));
  }
  return line;
}

asio::steady_timer::duration secs_duration(double secs) {
  return std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(secs));
}

// Prints frames until `frames` were printed or the connection ends; `timed_out` tells a close by
// the deadline from a connection that failed.
asio::awaitable<bool> read_frames(websocket::stream<beast::tcp_stream>& ws, std::optional<uint64_t> frames,
                                  const bool& timed_out) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  uint64_t count = 0;
  while (!frames || count < *frames) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws.async_read(buf, kAwait);
    if (ec) {
      if (ec == websocket::error::closed) {
        std::cerr << "closed by the server: " << ws.reason().code;
        if (!ws.reason().reason.empty()) std::cerr << " " << ws.reason().reason;
        std::cerr << "\n";
      } else if (!timed_out) {
        std::cerr << "connection ended: " << ec.message() << "\n";
      }
      co_return false;
    }
    std::string data = beast::buffers_to_string(buf.data());
    if (ws.got_text()) {
      std::cout << data << "\n";
    } else {
      std::cout << binary_summary(data) << "\n";
    }
    std::cout.flush();
    ++count;
  }
  co_return true;
}

asio::awaitable<int> run(Options opt) {
  auto ex = co_await asio::this_coro::executor;
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  const std::string host = opt.url.host_address();
  const std::string port = opt.url.has_port() ? std::string(opt.url.port()) : "3001";
  std::string target = opt.url.encoded_path().empty() ? "/ws" : std::string(opt.url.encoded_path());
  if (opt.url.has_query()) target += "?" + std::string(opt.url.encoded_query());

  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kAwait);
  if (rec) {
    std::cerr << "cannot resolve " << host << ": " << rec.message() << "\n";
    co_return 1;
  }
  websocket::stream<beast::tcp_stream> ws(ex);
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kAwait);
  if (cec) {
    std::cerr << "cannot connect to " << host << ":" << port << ": " << cec.message() << "\n";
    co_return 1;
  }
  websocket::response_type res;
  auto [hec] = co_await ws.async_handshake(res, host + ":" + port, target, kAwait);
  if (hec) {
    std::cerr << "handshake refused: " << res.result_int() << " " << res.body() << "\n";
    co_return 1;
  }
  beast::get_lowest_layer(ws).expires_never();

  // Reading runs beside the sends, so frames that arrive during a pause are printed as they come.
  // `reading_ended` is a timer that never fires by itself: the reader cancels it when it stops.
  asio::steady_timer reading_ended(ex, asio::steady_timer::time_point::max());
  asio::steady_timer pause(ex);
  bool reader_done = false;
  bool timed_out = false;
  asio::co_spawn(ex, read_frames(ws, opt.frames, timed_out), [&](std::exception_ptr, bool) {
    reader_done = true;
    reading_ended.cancel();
    pause.cancel();
  });

  for (const auto& step : opt.steps) {
    if (const auto* text = std::get_if<std::string>(&step)) {
      ws.text(true);
      auto [wec, n] = co_await ws.async_write(asio::buffer(*text), kAwait);
      if (wec) {
        std::cerr << "send failed: " << wec.message() << "\n";
        beast::get_lowest_layer(ws).close();
        if (!reader_done) co_await reading_ended.async_wait(kAwait);
        co_return 1;
      }
    } else if (!reader_done) {
      pause.expires_after(secs_duration(std::get<Pause>(step).secs));
      co_await pause.async_wait(kAwait);
    }
  }

  // The deadline ends the reading by closing the socket under it.
  asio::steady_timer deadline(ex, secs_duration(opt.wait_secs));
  deadline.async_wait([&](boost::system::error_code ec) {
    if (ec || reader_done) return;
    timed_out = true;
    beast::get_lowest_layer(ws).close();
  });
  if (!reader_done) co_await reading_ended.async_wait(kAwait);
  deadline.cancel();
  if (!timed_out && beast::get_lowest_layer(ws).socket().is_open() && ws.is_open()) {
    co_await ws.async_close(websocket::close_code::normal, kAwait);
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  auto parsed = urls::parse_uri(argv[1]);
  if (!parsed || parsed->scheme() != "ws" || parsed->encoded_host().empty()) {
    std::cerr << "not a ws:// URL: " << argv[1] << "\n";
    return 2;
  }
  Options opt;
  opt.url = *parsed;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string_view v = argv[++i];
    if (a == "--token" || a == "--scope" || a == "--bus") {
      opt.url.params().append({a.substr(2), v});
    } else if (a == "--send") {
      opt.steps.emplace_back(std::string(v));
    } else if (a == "--pause") {
      auto secs = number<double>(v);
      if (!secs || !(*secs >= 0)) return usage();
      opt.steps.emplace_back(Pause{*secs});
    } else if (a == "--wait") {
      auto secs = number<double>(v);
      if (!secs || !(*secs >= 0)) return usage();
      opt.wait_secs = *secs;
    } else if (a == "--frames") {
      auto n = number<uint64_t>(v);
      if (!n) return usage();
      opt.frames = *n;
    } else {
      return usage();
    }
  }
  asio::io_context ioc;
  int status = 1;
  asio::co_spawn(ioc, run(std::move(opt)), [&](std::exception_ptr e, int s) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::cerr << ex.what() << "\n";
      }
      return;
    }
    status = s;
  });
  ioc.run();
  return status;
}
