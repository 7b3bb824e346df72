#pragma once
// What a remote client needs to know about this computer: its audio devices and their channel
// counts, its MIDI outputs, and the host name and address it can be reached under.
#include <string>
#include <vector>

#include "core/json/fwd.hpp"
#include "server/http/router.hpp"
#include "show/state/server_state.hpp"

namespace nusk_ws_server::api {

void bind_device_routes(http::Router& router, SharedState state);

// One entry of the interface list, as getifaddrs gives it.
struct InterfaceAddress {
  std::string name;       // the interface name, raw bytes
  bool ipv4 = false;      // an AF_INET address (otherwise AF_INET6)
  bool loopback = false;  // IFF_LOOPBACK
  std::string address;    // dotted decimal for IPv4
};

// The interfaces with an IPv4 or IPv6 address, in the system's order; nothing when the list
// cannot be read.
std::optional<std::vector<InterfaceAddress>> list_interface_addresses();

// The first non-loopback IPv4 address; empty when there is none, when the list could not be
// read or when an interface name is not UTF-8.
std::string pick_host_ip(const std::optional<std::vector<InterfaceAddress>>& list);

// The node name as UTF-8 (invalid bytes replaced) with ".local" appended unless it ends so.
std::string local_host_name(std::string_view node);

struct HostInfo {
  std::string hostname;
  std::string ip;
  uint16_t port = 3001;
};
void json_write(nusk_core::json::Writer& w, const HostInfo& v);

}  // namespace nusk_ws_server::api
