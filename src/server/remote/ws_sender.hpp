#pragma once
// The send side of one WebSocket connection, shared by everything that writes to that client:
// the admission gate, the initial state, the dispatch's replies and the broadcast forwarder.
// Frames go out one at a time in the order they were handed over; each send resumes its caller
// once the frame was written (true) or could not be (false: the connection is closing).
//
// A text sent here is made for this client alone: the connection charges another device's to the
// memory budget until it is written, and closes the connection instead when it does not fit.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/wake.hpp"
#include "protocol/protocol.hpp"

namespace nusk_ws_server {

class WsSender {
 public:
  virtual ~WsSender() = default;
  virtual kit::Task<bool> send_text(std::shared_ptr<const std::string> text) = 0;
  virtual kit::Task<bool> send_binary(std::shared_ptr<const std::vector<uint8_t>> bytes) = 0;
};

// Serialises the message at once (an empty text when it cannot be, which serialize_msg logs) and
// gives the send of it as one text frame. (Callers build the send before awaiting it, so that no
// temporary message lives across the suspension: g++ 12 may destroy such temporaries twice.)
kit::Task<bool> send_msg(WsSender& sender, const protocol::ServerMessage& msg);
// Sends a text already made as one text frame.
kit::Task<bool> send_text(WsSender& sender, std::string text);

}  // namespace nusk_ws_server
