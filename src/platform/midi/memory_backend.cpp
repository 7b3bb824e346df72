// The in-memory MIDI backend: destinations, failures and a record of what was sent.
#include "platform/midi/memory_backend.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/midi/backend.hpp"

namespace nusk_platform::midi {

namespace memory {
namespace {

struct Destination {
  std::optional<std::string> name;  // none: unreadable
};

// The one record that the control functions, the clients and the connections share. Each of them
// takes `mu` before it touches a field, and `changed` is signalled when a message is recorded.
struct State {
  std::mutex mu;
  std::condition_variable changed;
  bool available = true;
  std::vector<Destination> destinations;
  // The transparent `std::less<>` here and below lets a string_view be looked up without building
  // a string.
  std::set<std::string, std::less<>> connect_fails;
  std::set<std::string, std::less<>> send_fails;
  // Keyed by destination name, not by connection: connections to the same name add to one list,
  // and the list outlives both the connection and the destination's removal.
  std::map<std::string, std::vector<SentMessage>, std::less<>> sent;
  std::vector<ConnectionRecord> connections;
  size_t open = 0;
  std::vector<std::string> clients;
};

// Built on the first call, which C++ makes thread-safe, so no caller depends on the order in which
// static objects are initialized.
State& state() {
  static State s;
  return s;
}

}  // namespace

void reset() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.available = true;
  s.destinations.clear();
  s.connect_fails.clear();
  s.send_fails.clear();
  s.sent.clear();
  s.connections.clear();
  s.open = 0;
  s.clients.clear();
}

void set_available(bool available) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.available = available;
}

size_t add_destination(std::string name) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.destinations.push_back({std::move(name)});
  return s.destinations.size() - 1;
}

size_t add_unreadable_destination() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.destinations.push_back({std::nullopt});
  return s.destinations.size() - 1;
}

void remove_destination(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Erases every destination of that name; unreadable ones never match. Later entries move down
  // one index, but only for clients created afterwards, since a client keeps its own copy of the
  // list.
  std::erase_if(s.destinations, [&](const Destination& d) { return d.name && *d.name == name; });
}

namespace {
// Under the lock: the named destination is listed and the system is there.
bool listed(const State& s, std::string_view name) {
  // Takes no lock itself: `mu` is not recursive, and the callers already hold it.
  return s.available && std::any_of(s.destinations.begin(), s.destinations.end(),
                                    [&](const Destination& d) { return d.name && *d.name == name; });
}
}  // namespace

// Setting a name twice or clearing an absent one changes nothing. The name need not be listed, so
// a failure can be set up before its destination is added. Called with the lock held.
static void set_flag(std::set<std::string, std::less<>>& set, std::string_view name, bool on) {
  if (on) {
    set.emplace(name);
  } else if (auto it = set.find(name); it != set.end()) {
    set.erase(it);
  }
}

void set_connect_fails(std::string_view destination, bool fails) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  set_flag(s.connect_fails, destination, fails);
}

void set_send_fails(std::string_view destination, bool fails) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  set_flag(s.send_fails, destination, fails);
}

std::vector<SentMessage> sent(std::string_view destination) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.sent.find(destination);
  return it == s.sent.end() ? std::vector<SentMessage>{} : it->second;
}

bool wait_for_sent(std::string_view destination, size_t count, std::chrono::milliseconds timeout) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  // The condition is tested before the first wait, so messages that are already recorded count and
  // return at once. `wait_for` releases the lock while it sleeps, which lets senders in.
  return s.changed.wait_for(lock, timeout, [&] {
    auto it = s.sent.find(destination);
    return it != s.sent.end() && it->second.size() >= count;
  });
}

std::vector<ConnectionRecord> connections() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.connections;
}

size_t open_connections() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.open;
}

std::vector<std::string> clients() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.clients;
}

namespace {

// Holds only the destination's name and looks it up again on each call, so it follows removals,
// returns and failure flags set after it was opened.
class MemoryConnection final : public detail::ConnectionImpl {
 public:
  explicit MemoryConnection(std::string destination) : destination_(std::move(destination)) {}
  ~MemoryConnection() override {
    auto& s = state();
    std::lock_guard lock(s.mu);
    --s.open;
  }

  bool alive() override {
    auto& s = state();
    std::lock_guard lock(s.mu);
    return listed(s, destination_);
  }

  nusk_core::Status send(std::span<const uint8_t> bytes) override {
    auto& s = state();
    {
      std::lock_guard lock(s.mu);
      // The check and the recording share one lock, so a failure or removal set from another
      // thread takes effect wholly before or wholly after a message.
      if (s.send_fails.count(destination_) || !listed(s, destination_))
        return nusk_core::Error(std::string(kSendError));
      // The time is read under the lock, so the times in one destination's list never run
      // backwards.
      s.sent[destination_].push_back({Clock::now(), {bytes.begin(), bytes.end()}});
    }
    // Notified after the lock is released, so a woken thread need not wait for it; all are woken
    // because they may wait for different destinations or counts.
    s.changed.notify_all();
    return {};
  }

 private:
  std::string destination_;
};

// Answers from the list as it was copied at creation, so an index keeps its meaning while
// destinations are added or removed. Only `connect` goes to the shared state.
class MemoryClient final : public detail::ClientImpl {
 public:
  MemoryClient(std::string name, std::vector<Destination> destinations)
      : name_(std::move(name)), destinations_(std::move(destinations)) {}

  size_t destination_count() const override { return destinations_.size(); }

  std::optional<std::string> destination_name(size_t index) const override {
    if (index >= destinations_.size()) return std::nullopt;
    return destinations_[index].name;
  }

  nusk_core::Result<std::unique_ptr<detail::ConnectionImpl>> connect(
      size_t index, std::string_view port_name) override {
    // An unreadable destination is counted and has an index, but has no name to connect by.
    if (index >= destinations_.size() || !destinations_[index].name) {
      return nusk_core::Error(std::string(kPortError));
    }
    const std::string& dest = *destinations_[index].name;
    auto& s = state();
    std::lock_guard lock(s.mu);
    // Tested before anything is recorded: a refused connection appears neither in `connections`
    // nor in the open count.
    if (s.connect_fails.count(dest)) return nusk_core::Error(std::string(kPortError));
    s.connections.push_back({name_, std::string(port_name), dest});
    // Taken back by the destructor of the MemoryConnection made next.
    ++s.open;
    return std::unique_ptr<detail::ConnectionImpl>(std::make_unique<MemoryConnection>(dest));
  }

 private:
  std::string name_;
  std::vector<Destination> destinations_;
};

}  // namespace
}  // namespace memory

nusk_core::Result<std::unique_ptr<detail::ClientImpl>> detail::create_memory_client(
    std::string_view name) {
  auto& s = memory::state();
  std::lock_guard lock(s.mu);
  if (!s.available) return nusk_core::Error(std::string(kInitError));
  s.clients.emplace_back(name);
  // `s.destinations` is copied while the lock is held, so the client's list is one consistent
  // state.
  return std::unique_ptr<ClientImpl>(
      std::make_unique<memory::MemoryClient>(std::string(name), s.destinations));
}

}  // namespace nusk_platform::midi
