#pragma once
// The soak's clients of the program on 127.0.0.1:3001: one HTTP request at a time with a deadline,
// and WebSocket connections that keep the picture a screen would show (the last-known mix,
// transport, recording, song and setlist) from the messages they receive.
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
#include <thread>
#include <utility>
#include <vector>

#include "core/audio_types.hpp"

namespace nusk_soak {

using Clock = std::chrono::steady_clock;
using nusk_core::audio_types::MixerState;

struct HttpResult {
  int status = 0;      // 0: no answer
  std::string body;
  std::string error;   // why there was no answer
  double secs = 0;     // from the start of the connection to the end of the answer
  bool answered() const { return status != 0; }
};

struct HttpRequest {
  std::string method = "GET";
  std::string target;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  double timeout_secs = 10;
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
};

struct WsOptions {
  // The address the connection comes from and goes to (the program listens on every address): a
  // network address of this computer makes the program see another device.
  std::string address = "127.0.0.1";
  std::optional<int> receive_buffer;  // the socket's receive buffer, when set
  std::string query;          // "scope=stage&bus=1", "token=…" (already encoded)
  std::string origin;         // an Origin header, when not empty
  bool read = true;           // false: the connection never reads after the handshake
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

}  // namespace nusk_soak
