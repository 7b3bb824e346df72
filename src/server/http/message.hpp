#pragma once
// The HTTP request and response as the router sees them, free of the network library: the session
// fills a Request from the wire and writes the Response back. Header names are kept in lower case.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/reply.hpp"

namespace nusk_ws_server::http {

class BodyStream;

// Keeps something counted against the server's limits (a connection's place, a request's files or
// memory) while it is held.
using Hold = std::shared_ptr<const void>;
using ConnectionHold = Hold;

// What a request from another device may take beyond its connection, counted with its address
// against the server's limits. Requests from this computer (and requests built in memory) carry
// none: nothing limits them.
class RequestLimits {
 public:
  virtual ~RequestLimits() = default;
  // `n` descriptors more (files a handler keeps open) while the hold lives; nothing when the
  // address or all remote clients together are at their cap.
  virtual std::optional<Hold> take_descriptors(size_t n) = 0;
  // `bytes` more held in memory while the hold lives; nothing when that would pass the budget of
  // all remote requests.
  virtual std::optional<Hold> take_memory(uint64_t bytes) = 0;
};

// The answer to a request that would pass the server's limits (with status 503).
inline constexpr std::string_view kServerBusyText = "The server is busy. Try again later.";
// The answer to a request whose body length cannot be told from its header (with status 400; the
// connection is closed).
inline constexpr std::string_view kUnframedText = "The length of the request body is unknown or ambiguous";

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (`name` in lower case), or nothing.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// The peer of a connection as the socket reports it, with the address of this computer the
// connection came to. A browser or tool on this computer that reaches it by one of its network
// addresses connects from that same address: the peer is then the local address.
struct PeerAddress {
  std::string ip;  // "127.0.0.1", "192.168.1.20", "::1"
  uint16_t port = 0;
  std::string local_ip;  // "" when not known
};

struct Request {
  std::string method;       // as sent: "GET", "POST", ...
  std::string target;       // the request target as sent: "/api/songs?x=1"
  unsigned version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;          // names in lower case, in the order sent
  std::string body;
  // The body was longer than the route's limit (it is then not kept) or could not be read.
  bool body_too_large = false;
  std::optional<std::string> body_error;
  // For the upload routes the session leaves `body` empty and hands the body over as a stream
  // that the handler reads while it stores it (see body_stream.hpp).
  std::shared_ptr<BodyStream> body_stream;
  PeerAddress peer;
  // Set for a request from another device (see RequestLimits).
  std::shared_ptr<RequestLimits> limits;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

// The query parameters of GET /ws; each absent when its key is missing.
struct WsConnectParams {
  std::optional<std::string> token;
  std::optional<std::string> bus;
  std::optional<std::string> scope;
  bool operator==(const WsConnectParams&) const = default;
};

// What the session does after a successful WebSocket handshake check: answer 101 and hand the
// connection to the WebSocket side.
struct WsAccept {
  WsConnectParams params;
  // True for a request from this computer that names this computer (is_local_request).
  bool is_localhost = false;
};

struct Response {
  uint16_t status = 200;
  Headers headers;
  std::string body;
  // Set on GET /ws once the handshake passed: the session answers 101 itself (with `headers`).
  std::optional<WsAccept> upgrade;
  // The answer to a HEAD request: the length the GET body had (the body itself is dropped).
  std::optional<uint64_t> head_length;

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  void set_header(std::string name, std::string value);
};

// A response from a handler's reply: the content type becomes a header, an empty one is left out.
Response to_response(http::HttpReply reply);
// A plain-text error response ("text/plain; charset=utf-8").
Response text_response(uint16_t status, std::string message);
// A response with neither body nor content type.
Response empty_response(uint16_t status);

}  // namespace nusk_ws_server::http
