#pragma once
// The soak's clients of the program on port 3001: one HTTP request at a time with a deadline,
// WebSocket connections that keep the picture a screen would show (the last-known mix,
// transport, recording, song and setlist) from the messages they receive, and plain connections
// that send bytes exactly as given.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/audio_types.hpp"

namespace nusk_soak {

using Clock = std::chrono::steady_clock;
using nusk_core::audio_types::MixerState;

// The loopback address, where the engineer's devices (and the soak's checks) connect from, and
// where every connection goes unless told otherwise. A connection from a network address of this
// computer to loopback is another device's to the program (its peer is that address, the address
// it came to loopback), without a second network namespace; one from that address to that same
// address is this computer's again.
constexpr const char* kLoopback = "127.0.0.1";

struct HttpResult {
  int status = 0;      // 0: no answer
  std::string body;
  std::string error;   // why there was no answer
  double secs = 0;     // from the start of the connection to the end of the answer
  std::vector<std::pair<std::string, std::string>> headers;  // the answer's, names in lower case
  bool answered() const { return status != 0; }
  // The first value of a header of the answer (its name in lower case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target;
  std::string body;
  std::string content_type = "application/json";
  // Set after the Host header ("<address>:3001"), so a header of the same name replaces it.
  std::vector<std::pair<std::string, std::string>> headers;
  double timeout_secs = 10;
  // The address the request comes from (and names in its Host; it goes to loopback): a network
  // address of this computer makes the program see another device.
  std::string address = kLoopback;
};

// A request with its method, target and (JSON) body.
HttpRequest request(std::string method, std::string target, std::string body = {});

// One request on a connection of its own; never waits longer than the request's timeout.
HttpResult http_request(const HttpRequest& req);

// What one client knows from the messages it received.
struct View {
  std::optional<MixerState> mix;
  bool playing = false;
  bool recording = false;
  bool panic = false;
  std::optional<std::string> song_id;
  std::optional<std::string> setlist;
  double position = 0;
  double duration = 0;
  bool preroll = false;        // the last position was in a count-in
  double preroll_target = 0;   // where that count-in ends
  Clock::time_point position_at{};  // when the last position came
  std::vector<std::string> completed_files;  // every file of every RecordingCompleted
  std::vector<std::string> errors;           // the texts of Error messages
  uint64_t texts = 0;                         // text messages received
  uint64_t mix_states = 0;                    // MixerState messages received (GetState's reply)
  uint64_t access_messages = 0;               // AccessRequest / AccessRequestCancelled received
  std::optional<std::string> token;           // from AccessGranted
  bool pending = false;                       // AccessPending received, no answer yet
  std::optional<std::string> denied;          // AccessDenied's reason
  std::set<float> bus_volumes_seen{1.0f};      // every volume any bus has had
  std::vector<Clock::time_point> binary_times;  // when each binary frame came (WsOptions::record_binary)
};

struct WsOptions {
  // The address the connection comes from (and names in its Host; it goes to loopback): a network
  // address of this computer makes the program see another device.
  std::string address = kLoopback;
  std::optional<int> receive_buffer;  // the socket's receive buffer, when set
  std::string query;          // "scope=stage&bus=1", "token=…" (already encoded)
  std::string origin;         // an Origin header, when not empty
  bool read = true;           // false: the connection never reads after the handshake
  bool record_binary = false;  // keep the arrival time of every binary frame (the meters)
  // The engineer's screen: answers every AccessRequest, approving those that name a bus (the
  // soak's phones do) and rejecting the others (the knocking device's).
  bool approver = false;
  double connect_timeout_secs = 10;
};

// One WebSocket connection, run by a thread of its own.
class WsClient {
 public:
  explicit WsClient(WsOptions options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Waits until the handshake has ended; false when it failed (error() says why).
  bool wait_connected();
  bool open() const { return open_.load(); }
  std::string error() const;
  // Queues one text frame; false when the connection is not open.
  bool send(std::string text);
  View view() const;
  // Waits until `pred(view)` holds or the time runs out.
  bool wait_for(const std::function<bool(const View&)>& pred, double secs) const;
  // Closes the connection and ends the thread.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> open_{false};
};

// Applies one server message's text to a view; false when the text is not a server message.
bool apply_message(View& v, const std::string& text);

// One plain connection from `address` to the program on `to`, blocking with bounds: what is sent
// goes as it is (heads the soak's HTTP client would not write, frames never ended).
class RawConnection {
 public:
  explicit RawConnection(const std::string& address, const std::string& to = kLoopback);
  ~RawConnection();
  RawConnection(RawConnection&& o) noexcept;
  RawConnection& operator=(RawConnection&&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads what comes within `secs`; false when the time ran out first. `closed` once the program
  // ended its side.
  bool read_until(const std::function<bool()>& done, double secs);
  // One HTTP answer: its status (0: none within `secs`) and body; what follows stays for the next.
  std::pair<int, std::string> answer(double secs);
  // The head of the last answer (status line and headers).
  const std::string& head() const { return head_; }

  bool closed = false;

 private:
  int fd_ = -1;
  std::string in_;
  std::string head_;
};

}  // namespace nusk_soak
