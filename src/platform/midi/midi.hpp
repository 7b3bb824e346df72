#pragma once
// The MIDI output layer: MIDI destinations (ports that accept MIDI) listed with stable indexes and
// display names, a client with one output port bound to one destination, and messages sent whole
// and at once (no scheduled time).
//
// Two backends sit behind these calls, chosen for the whole process:
// - Real (the default): JACK MIDI (when a JACK server runs) through libjack, and the ALSA
//   sequencer (when /dev/snd/seq opens) through RtMidi. The destinations are the JACK MIDI input
//   ports, named "client:port" as JACK names them, then the writable ALSA sequencer ports, named
//   "client:port" without the " 14:0" numbers RtMidi appends. With neither system present a
//   client cannot be created ("MIDI support could not be initialized").
// - Memory: destinations and failures set up by tests; every message sent is recorded with its
//   time (platform/midi/memory_backend.hpp).
//
// A Client, its Connection and the calls on them are used from one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace nusk_platform::midi {

// The system's names for its MIDI clients and its output port.
inline constexpr std::string_view kClientName = "nusk";
inline constexpr std::string_view kProbeClientName = "nusk-probe";
inline constexpr std::string_view kOutputPortName = "nusk-midi-out";

// The texts of the layer's errors.
inline constexpr std::string_view kInitError = "MIDI support could not be initialized";
inline constexpr std::string_view kPortError = "error creating MIDI output port";
inline constexpr std::string_view kSendError = "error sending MIDI message to port";

enum class Backend { Real, Memory };
// The backend new clients use; Real unless a test or tool chose otherwise.
void set_backend(Backend backend);
Backend backend();

namespace detail {
class ClientImpl;
class ConnectionImpl;
}  // namespace detail

// An open output port bound to one destination. Destroying it closes the port and its client
// (safely: a JACK client is deactivated, so its process callback has ended, before anything it
// reads is freed; one its server does not run at that moment is closed once the server runs it
// again, and one whose server shut down is left as it is).
class Connection {
 public:
  explicit Connection(std::unique_ptr<detail::ConnectionImpl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Sends one complete message (a status byte and its data bytes) now; kSendError on failure.
  nusk_core::Status send(std::span<const uint8_t> bytes);
  // Whether messages still reach the destination: false once the destination or its MIDI system
  // went away. A JACK output connects again to a destination that came back.
  bool alive();

 private:
  std::unique_ptr<detail::ConnectionImpl> impl_;
};

// A MIDI client: lists the destinations and opens one output port on one of them.
class Client {
 public:
  // A client with the given name; kInitError when no MIDI system can be reached.
  static nusk_core::Result<Client> create(std::string_view name);

  explicit Client(std::unique_ptr<detail::ClientImpl> impl);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Number of destinations, as the list stood when the client was created.
  size_t destination_count() const;
  // The display name of destination `index`; none when it cannot be read (or is out of range).
  std::optional<std::string> destination_name(size_t index) const;

  // Creates the output port `port_name` on this client, connected to destination `index`. The
  // client becomes the connection's; kPortError when the port cannot be created.
  nusk_core::Result<Connection> connect(size_t index, std::string_view port_name) &&;

 private:
  std::unique_ptr<detail::ClientImpl> impl_;
};

// RtMidi's ALSA port name without the " <client>:<port>" numbers at its end ("Midi Through:Midi
// Through Port-0 14:0" gives "Midi Through:Midi Through Port-0"); other names are kept.
std::string strip_alsa_port_numbers(std::string_view name);

}  // namespace nusk_platform::midi
