// Fuzzes the multipart reader: the body is read whole and in pieces of a size taken from the first
// byte; both readings must agree on the outcome, the head and the content, and the content can
// never be longer than the body. The Content-Disposition parser gets the body as a header value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/multipart.hpp"

namespace {

using nusk_ws_server::http::MultipartReader;
using nusk_ws_server::http::PartHead;

struct Outcome {
  MultipartReader::State state;
  std::optional<std::string> filename;
  std::string content;
};

Outcome read(std::string_view body, size_t piece) {
  MultipartReader reader("fz");
  Outcome out{MultipartReader::State::Reading, std::nullopt, {}};
  MultipartReader::Sink sink;
  sink.on_head = [&](const PartHead& h) {
    out.filename = h.filename;
    return true;
  };
  sink.on_data = [&](std::string_view d) {
    out.content.append(d);
    return true;
  };
  for (size_t i = 0; i < body.size() && reader.state() == MultipartReader::State::Reading; i += piece)
    reader.feed(body.substr(i, piece), sink);
  reader.finish(sink);
  out.state = reader.state();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = (data[0] % 17) + 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = read(body, body.size() ? body.size() : 1);
  const Outcome split = read(body, piece);
  if (whole.state != split.state) std::abort();
  if (whole.state == MultipartReader::State::Done &&
      (whole.filename != split.filename || whole.content != split.content))
    std::abort();
  if (whole.content.size() > body.size()) std::abort();
  (void)nusk_ws_server::http::parse_content_disposition(body);
  return 0;
}
