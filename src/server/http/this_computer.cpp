#include "server/http/this_computer.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "server/http/text.hpp"

namespace nusk_ws_server::http {
namespace urls = boost::urls;

namespace {

// The address without an IPv6 zone ("fe80::1%eth0" as the socket reports a link-local one) and
// without the brackets of a literal in a URL.
std::string_view bare_ip(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  return ip.substr(0, ip.find('%'));
}

bool is_ip(std::string_view text) {
  const std::string_view ip = bare_ip(text);
  return urls::parse_ipv4_address(ip).has_value() || urls::parse_ipv6_address(ip).has_value();
}

// A name that any device on the network may answer for (multicast DNS).
bool is_local_domain(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view kLocal = ".local";
  return name.size() >= kLocal.size() && ascii_iequals(name.substr(name.size() - kLocal.size()), kLocal);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// `ip` is an address of this computer for a connection that came to `local_ip` ("" when not
// known): a loopback address, or that local address.
bool is_own_address(std::string_view ip, std::string_view local_ip) {
  return is_loopback_ip(ip) || (!local_ip.empty() && same_ip(ip, local_ip));
}

}  // namespace

bool is_loopback_ip(std::string_view ip) {
  if (auto v4 = urls::parse_ipv4_address(ip)) return v4->to_bytes()[0] == 127;
  if (auto v6 = urls::parse_ipv6_address(ip)) return v6->is_loopback();
  return false;
}

bool same_ip(std::string_view a, std::string_view b) {
  a = bare_ip(a);
  b = bare_ip(b);
  if (auto a4 = urls::parse_ipv4_address(a)) {
    auto b4 = urls::parse_ipv4_address(b);
    return b4 && a4->to_bytes() == b4->to_bytes();
  }
  auto a6 = urls::parse_ipv6_address(a);
  auto b6 = urls::parse_ipv6_address(b);
  return a6 && b6 && a6->to_bytes() == b6->to_bytes();
}

bool is_this_computer(const PeerAddress& peer) { return is_own_address(peer.ip, peer.local_ip); }

std::string this_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::vector<HostsName> hosts_file_names(std::string_view text) {
  std::vector<HostsName> out;
  while (!text.empty() && out.size() < kHostsNamesLimit) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    line = line.substr(0, line.find('#'));
    std::string_view address;
    while (!line.empty() && out.size() < kHostsNamesLimit) {
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
      size_t end = 0;
      while (end < line.size() && !is_space(line[end])) ++end;
      const std::string_view word = line.substr(0, end);
      line.remove_prefix(end);
      if (word.empty()) break;
      if (address.empty()) {
        address = word;
      } else if (!is_local_domain(word)) {
        out.push_back(HostsName{ascii_lower(word), std::string(address)});
      }
    }
  }
  return out;
}

const std::vector<HostsName>& this_computer_hosts_names() {
  // Its once-guard is held across the read of /etc/hosts (a local file, at most kHostsFileLimit).
  static const std::vector<HostsName> names = [] {
    std::ifstream in("/etc/hosts", std::ios::binary);
    std::string text(kHostsFileLimit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    // A line the limit cut is left out whole.
    if (text.size() == kHostsFileLimit) text.resize(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n'));
    return hosts_file_names(text);
  }();
  return names;
}

bool host_names_this_computer(std::string_view host, std::string_view local_ip, const std::vector<HostsName>& hosts) {
  if (host.empty()) return false;
  if (is_ip(host)) return is_own_address(bare_ip(host), local_ip);
  if (is_local_domain(host)) return false;
  if (ascii_iequals(host, "localhost") || ascii_iequals(host, this_host_name())) return true;
  for (const auto& h : hosts)
    if (ascii_iequals(host, h.name) && is_own_address(h.address, local_ip)) return true;
  return false;
}

bool host_names_this_computer(std::string_view host, std::string_view local_ip) {
  return host_names_this_computer(host, local_ip, this_computer_hosts_names());
}

}  // namespace nusk_ws_server::http
