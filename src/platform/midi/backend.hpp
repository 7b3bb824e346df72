#pragma once
// Internal to the MIDI layer: what each backend provides behind Client and Connection.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/midi/midi.hpp"

namespace nusk_platform::midi::detail {

class ConnectionImpl {
 public:
  virtual ~ConnectionImpl() = default;
  virtual nusk_core::Status send(std::span<const uint8_t> bytes) = 0;
  // Whether messages still reach the destination (re-making the connection to a destination that
  // came back, where the system allows).
  virtual bool alive() { return true; }
};

class ClientImpl {
 public:
  virtual ~ClientImpl() = default;
  virtual size_t destination_count() const = 0;
  virtual std::optional<std::string> destination_name(size_t index) const = 0;
  // Called once; the client is given up whatever the outcome.
  virtual nusk_core::Result<std::unique_ptr<ConnectionImpl>> connect(
      size_t index, std::string_view port_name) = 0;
};

nusk_core::Result<std::unique_ptr<ClientImpl>> create_real_client(std::string_view name);
nusk_core::Result<std::unique_ptr<ClientImpl>> create_memory_client(std::string_view name);

}  // namespace nusk_platform::midi::detail
