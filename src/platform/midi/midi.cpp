// Client and Connection over the backend chosen for the process.
#include "platform/midi/midi.hpp"

#include <atomic>

#include "platform/midi/backend.hpp"

namespace nusk_platform::midi {

namespace {
// Relaxed order is enough: the value stands alone and publishes no other data.
std::atomic<Backend> g_backend{Backend::Real};
}

void set_backend(Backend b) { g_backend.store(b, std::memory_order_relaxed); }
Backend backend() { return g_backend.load(std::memory_order_relaxed); }

Connection::Connection(std::unique_ptr<detail::ConnectionImpl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
// Defaulted here and not in the header, because deleting `impl_` needs the complete
// ConnectionImpl.
Connection::~Connection() = default;

nusk_core::Status Connection::send(std::span<const uint8_t> bytes) {
  // `impl_` is empty once the connection was moved from.
  if (!impl_) return nusk_core::Error(std::string(kSendError));
  return impl_->send(bytes);
}

bool Connection::alive() { return impl_ && impl_->alive(); }

Client::Client(std::unique_ptr<detail::ClientImpl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

nusk_core::Result<Client> Client::create(std::string_view name) {
  // The backend is read once, here; the client then keeps its implementation, so a later
  // set_backend changes only clients created after it.
  auto impl = backend() == Backend::Memory ? detail::create_memory_client(name)
                                           : detail::create_real_client(name);
  if (!impl.ok()) return impl.take_error();
  return Client(std::move(*impl));
}

size_t Client::destination_count() const { return impl_ ? impl_->destination_count() : 0; }

std::optional<std::string> Client::destination_name(size_t index) const {
  if (!impl_) return std::nullopt;
  return impl_->destination_name(index);
}

nusk_core::Result<Connection> Client::connect(size_t index, std::string_view port_name) && {
  if (!impl_) return nusk_core::Error(std::string(kPortError));
  // Taken out first, so the client is empty whatever the outcome and a second connect gives
  // kPortError.
  auto impl = std::move(impl_);
  auto conn = impl->connect(index, port_name);
  if (!conn.ok()) return conn.take_error();
  return Connection(std::move(*conn));
}

// Works from the end. For "Synth:Out 20:1" (14 characters) the port digits start at 13 with ':' at
// 12, the client digits start at 10 with ' ' at 9, and the first 9 characters, "Synth:Out", are
// returned.
std::string strip_alsa_port_numbers(std::string_view name) {
  // Walk back over "<digits>:<digits>" and the space before it.
  auto digits_before = [&](size_t end) {
    size_t i = end;
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    return i;
  };
  const size_t port_start = digits_before(name.size());
  // No digits at the end, nothing before them, or no colon there: the name is kept. The test for 0
  // also guards the read of `port_start - 1`.
  if (port_start == name.size() || port_start == 0 || name[port_start - 1] != ':') {
    return std::string(name);
  }
  const size_t client_start = digits_before(port_start - 1);
  // "Synth:1" stops here: it ends in a colon and digits, but no digits stand before the colon, so
  // it stays whole.
  if (client_start == port_start - 1 || client_start == 0 || name[client_start - 1] != ' ') {
    return std::string(name);
  }
  return std::string(name.substr(0, client_start - 1));
}

}  // namespace nusk_platform::midi
