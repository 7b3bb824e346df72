// Feeds arbitrary bytes to the client-request reader and the server-message reader. Any input must
// end in a message or an error text, never a crash or a hang; a request that is read must read
// back the same from its written form, and a server message must write the same text twice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nusk_ws_server::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto msg = parse_client_message(text); msg.ok()) {
    const std::string written = client_message_to_json(*msg);
    auto again = parse_client_message(written);
    if (!again.ok() || !(*again == *msg) || client_message_to_json(*again) != written)
      __builtin_trap();
  } else if (msg.error().message.empty()) {
    __builtin_trap();
  }

  if (auto msg = parse_server_message(text); msg.ok()) {
    const std::string written = serialize_msg(*msg);
    auto again = parse_server_message(written);
    if (!again.ok() || serialize_msg(*again) != written) __builtin_trap();
  }
  return 0;
}
