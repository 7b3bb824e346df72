// The phone that stops reading with queries queued, and the check that it costs the program
// nothing lasting.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <fmt/format.h>

#include <algorithm>

#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

// What the replies asked for at once come to: past what the program's socket and a phone's small
// receive buffer hold on loopback (a few MB), so that the program's writes stall.
constexpr size_t kQueuedBytes = 12 * 1024 * 1024;
constexpr int kSmallReceiveBuffer = 4096;
// The program closes a connection whose send misses its 10 s deadline; a sanitized program on a
// loaded machine gets this long.
constexpr double kClosedWithin = 30;
// The connections one address may hold at once.
constexpr int kPlacesPerAddress = 64;

// The stalled connection's options: the phone's address and rights, a small receive buffer, no
// reading.
WsOptions stalled_options(const Run& run, const Device& d) {
  WsOptions o;
  o.address = d.address;
  o.origin = origin_of(run, d);
  if (run.access_on() && d.token) o.query = "token=" + *d.token;
  return o;
}

}  // namespace

std::string network_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "127.0.0.1";
  std::string found = "127.0.0.1";
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    found = text;
    break;
  }
  freeifaddrs(list);
  return found;
}

void run_slow_reader(Run& run, Device& d) {
  while (!run.stopping.load()) {
    // Connected as the phone it is (approved once under access control), and the size of a reply.
    size_t reply = 0;
    {
      std::shared_lock q(run.quiesce, std::defer_lock);
      if (!q.try_lock_for(std::chrono::seconds(1))) continue;
      if (run.stopping.load()) break;
      connect(run, d);
      HttpRequest get;
      get.target = "/api/state";
      reply = device_rest(run, d, get, 5).body.size();
    }
    if (reply == 0 || (run.access_on() && !d.token)) {
      sleep_secs(1);
      continue;
    }
    // Asks again and again, reading nothing (with the devices going on: this takes its time).
    WsOptions o = stalled_options(run, d);
    o.read = false;
    o.receive_buffer = kSmallReceiveBuffer;
    WsClient stalled(o);
    if (!stalled.wait_connected()) {
      run.log(fmt::format("{} cannot connect: {}", d.name, stalled.error()));
      continue;
    }
    const size_t asks = std::clamp<size_t>(kQueuedBytes / reply + 1, 4, 50000);
    for (size_t i = 0; i < asks; ++i) stalled.send(R"({"type":"GetState"})");
    run.log(fmt::format("{} asks for the state {} times ({} bytes each) and stops reading", d.name, asks, reply));
    // Closed by the program: a write of the phone's fails once the program has closed its end.
    const auto from = Clock::now();
    while (!run.stopping.load() && stalled.open() &&
           std::chrono::duration<double>(Clock::now() - from).count() < kClosedWithin) {
      stalled.send(R"({"type":"GetConfig"})");
      sleep_secs(0.5);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - from).count();
    if (stalled.open() && !run.stopping.load()) {
      run.add_break(7, Symptom::StalledReaderKept,
                    fmt::format("{}'s stalled connection still open {:.0f} s after it stopped reading", d.name, secs));
    } else if (!stalled.open()) {
      run.log(fmt::format("{}'s stalled connection closed by the program after {:.1f} s ({})", d.name, secs,
                          stalled.error()));
      std::lock_guard lock(run.mu_);
      ++run.checks_[7];
    }
    stalled.close();
    const auto until = Clock::now() + std::chrono::milliseconds(1000 + d.rng() % 3000);
    while (!run.stopping.load() && Clock::now() < until) sleep_secs(0.05);
  }
}

void Run::check_slow_reader_places() {
  const Device* slow = nullptr;
  for (const auto& d : devices_)
    if (d->name == kSlowReader) slow = d.get();
  if (!slow) return;
  if (slow->address == "127.0.0.1") {
    log("the stalled reader came from loopback (no network address): its places are not counted");
    return;
  }
  if (access_ && !slow->token) {
    log("the stalled reader was never approved: its places are not checked");
    return;
  }
  // Every place of the address at once: a place a stalled connection kept would refuse the last.
  std::vector<std::unique_ptr<WsClient>> all;
  for (int i = 0; i < kPlacesPerAddress; ++i) all.push_back(std::make_unique<WsClient>(stalled_options(*this, *slow)));
  int admitted = 0;
  for (auto& c : all)
    if (c->wait_connected() && c->wait_for([](const View& v) { return v.mix.has_value(); }, 20)) ++admitted;
  all.clear();
  ++checks_[7];
  if (admitted < kPlacesPerAddress)
    add_break(7, Symptom::StalledReaderKept,
              fmt::format("{} of {} connections from {} admitted after the stalled reader", admitted,
                          kPlacesPerAddress, slow->address));
  else
    log(fmt::format("{} connections from {} admitted at once: every place was given back", admitted, slow->address));
}

}  // namespace nusk_soak
