#pragma once
// Who this computer is to the server: a connection from one of its own addresses, and the names
// it goes by. A connection counts as this computer when its peer is a loopback address, or when
// its peer is the very address of this computer it came to (a browser or tool on this computer
// that reached the program by one of its network addresses: the kernel then gives the connection
// the same address at both ends, and drops packets from outside that claim one of its addresses).
// No list of the computer's addresses is kept: they change under DHCP at a venue.
//
// Its names: "localhost", its host name, and the names /etc/hosts gives its addresses (a loopback
// address, or the address the connection came to). The file is read once, off the request path,
// and only so far; no name is ever looked up in DNS. A name ending in ".local" never counts: any
// device on the network may answer for one.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/message.hpp"

namespace nusk_ws_server::http {

// The most of /etc/hosts read, and the most names taken from it.
inline constexpr size_t kHostsFileLimit = 64 * 1024;
inline constexpr size_t kHostsNamesLimit = 256;

// An IPv4 address in 127.0.0.0/8 or exactly the IPv6 address ::1 (an IPv4 address written in
// IPv6 form is not loopback). Text that is no IP address is not loopback.
bool is_loopback_ip(std::string_view ip);

// Both texts are IP addresses of one family and the same address (an IPv6 zone is not compared).
bool same_ip(std::string_view a, std::string_view b);

// The connection comes from this computer: a loopback peer, or a peer that is the connection's own
// local address.
bool is_this_computer(const PeerAddress& peer);

// This computer's own host name (gethostname), or nothing when it cannot be had.
std::string this_host_name();

// A name that a hosts file gives an address.
struct HostsName {
  std::string name;     // lower-cased
  std::string address;  // as the file writes it
  bool operator==(const HostsName&) const = default;
};

// The names of a hosts file's text, in its order (at most kHostsNamesLimit): each line an address
// and its names, a '#' starting a comment. Names ending in ".local" are left out.
std::vector<HostsName> hosts_file_names(std::string_view text);

// The names of this computer's /etc/hosts: read at the first call (at most kHostsFileLimit
// bytes), the same list ever after. The server calls it before it serves anything.
const std::vector<HostsName>& this_computer_hosts_names();

// Whether `host` (of an Origin or a Host header; an IPv6 literal in its brackets, no port) names
// this computer, for a connection that came to `local_ip` ("" when not known), with `hosts` the
// hosts file's names: a whole loopback address, "localhost", the connection's local address, this
// computer's host name, or a name the hosts file gives a loopback address or that local address;
// case aside. Never a ".local" name.
bool host_names_this_computer(std::string_view host, std::string_view local_ip, const std::vector<HostsName>& hosts);
// The same, with this computer's /etc/hosts.
bool host_names_this_computer(std::string_view host, std::string_view local_ip);

}  // namespace nusk_ws_server::http
