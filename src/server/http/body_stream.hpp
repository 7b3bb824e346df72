#pragma once
// A request body read piece by piece while the handler runs, for the routes whose bodies are too
// large to hold whole (the uploads). The session gives such a request a BodyStream instead of a
// filled `body`; a request built in memory reads its `body` through StringBodyStream.
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace nusk_ws_server::http {

struct Request;

struct BodyRead {
  size_t size = 0;           // bytes placed in the buffer; 0 only at the end or on failure
  bool end = false;          // the body has been read to its end
  bool too_large = false;    // the body is longer than the route's limit
  std::string error;         // set when the body could not be read (cut short, timed out)
  bool failed() const { return too_large || !error.empty(); }
};

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads the next bytes of the body into `buf` (which must not be empty).
  virtual boost::asio::awaitable<BodyRead> read_some(std::span<char> buf) = 0;
  // The handler refuses the body as malformed, though its framing ended cleanly: the connection
  // is closed after the answer, as for any refused body.
  virtual void refuse() {}
};

// The body held in a Request (its `body`, `body_too_large` and `body_error`), read in pieces of at
// most `piece` bytes.
class StringBodyStream : public BodyStream {
 public:
  explicit StringBodyStream(const Request& req, size_t piece = 64 * 1024);
  boost::asio::awaitable<BodyRead> read_some(std::span<char> buf) override;

 private:
  const Request& req_;
  size_t piece_;
  size_t pos_ = 0;
};

// The request's stream when the session gave it one, else a StringBodyStream over its body.
std::shared_ptr<BodyStream> body_stream_of(const Request& req);

}  // namespace nusk_ws_server::http
