// Who this computer is: a connection from loopback or from its own local address, and the names
// it goes by (its host name, its /etc/hosts names, never a ".local" name), in the rules and over
// real sockets, where a client on this computer that reached it by a network address is the
// engineer, and is never capped nor charged.
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "server/http/this_computer.hpp"
#include "server_rig.hpp"
#include "support/eventually.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace nusk_ws_server::http;
using nusk_test_http::connect_from;
using nusk_test_http::read_answer;
using nusk_test_http::RigOptions;
using nusk_test_http::ServerRig;
using nusk_test_http::this_computer_host_name;

TEST(ThisComputer, IsALoopbackPeerOrOneOnTheConnectionsOwnAddress) {
  struct Case {
    PeerAddress peer;
    bool this_computer;
  };
  const Case cases[] = {
      {{"127.0.0.1", 1, "127.0.0.1"}, true},
      {{"127.0.1.1", 1, "127.0.0.1"}, true},
      {{"::1", 1, "::1"}, true},
      {{"127.0.0.1", 1, ""}, true},
      {{"192.0.2.2", 1, "192.0.2.2"}, true},  // a browser here that typed the computer's address
      {{"10.77.0.1", 1, "10.77.0.1"}, true},
      {{"fd00::2", 1, "fd00:0:0:0:0:0:0:2"}, true},
      {{"fe80::1%eth0", 1, "fe80::1%eth0"}, true},
      {{"192.0.2.7", 1, "192.0.2.2"}, false},  // another device
      {{"192.0.2.2", 1, "127.0.0.1"}, false},  // from that address to loopback: another device posing
      {{"192.0.2.2", 1, ""}, false},
      {{"", 1, ""}, false},
      {{"::ffff:192.0.2.2", 1, "192.0.2.2"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_this_computer(c.peer), c.this_computer) << c.peer.ip << " to " << c.peer.local_ip;
}

TEST(ThisComputer, HostsFileNamesAreReadAsTheResolverReadsThem) {
  const std::string text =
      "127.0.0.1\tlocalhost\n"
      "127.0.1.1 Show-PC.venue.example show-pc   # Debian's line for the host name\n"
      "\n"
      "# 10.0.0.9 commented.example\n"
      "   192.0.2.2 stage-mac.local foh.lan\r\n"
      "::1 ip6-localhost ip6-loopback\n"
      "ff02::1 ip6-allnodes\n"
      "10.0.0.3 printer.LOCAL. printer";  // no end of line
  EXPECT_EQ(hosts_file_names(text), (std::vector<HostsName>{
                                        {"localhost", "127.0.0.1"},
                                        {"show-pc.venue.example", "127.0.1.1"},
                                        {"show-pc", "127.0.1.1"},
                                        {"foh.lan", "192.0.2.2"},
                                        {"ip6-localhost", "::1"},
                                        {"ip6-loopback", "::1"},
                                        {"ip6-allnodes", "ff02::1"},
                                        {"printer", "10.0.0.3"},
                                    }));
  // Bounded: a file of many names gives the first kHostsNamesLimit.
  std::string many;
  for (size_t i = 0; i < kHostsNamesLimit + 50; ++i) many += "127.0.0.1 n" + std::to_string(i) + "\n";
  const auto names = hosts_file_names(many);
  ASSERT_EQ(names.size(), kHostsNamesLimit);
  EXPECT_EQ(names.back().name, "n" + std::to_string(kHostsNamesLimit - 1));
}

// The hosts of an Origin or a Host header that name this computer, for a connection that came to
// a given address. A name counts by the address the hosts file gives it: a loopback one, or the
// one this connection came to (where a browser here that resolved the name connects).
TEST(ThisComputer, ItsNamesAreLoopbackItsAddressItsHostNameAndItsHostsFileNames) {
  const std::string own = this_computer_host_name();
  ASSERT_FALSE(own.empty());
  const auto hosts = hosts_file_names(
      "127.0.1.1 show-pc.venue.example\n192.0.2.2 foh.lan\n10.0.0.3 printer\n127.0.0.1 ghost.local\n");
  struct Case {
    std::string host;
    const char* local_ip;
    bool named;
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1", true},
      {"LocalHost", "", true},
      {"127.0.0.1", "", true},
      {"127.4.5.6", "192.0.2.2", true},
      {"[::1]", "", true},
      {own, "", true},
      {own, "192.0.2.2", true},
      {"192.0.2.2", "192.0.2.2", true},  // the address the connection came to
      {"[fd00::2]", "fd00::2", true},
      {"192.0.2.2", "127.0.0.1", false},  // an address of this computer, but not this connection's
      {"192.0.2.7", "192.0.2.2", false},
      {"[::ffff:127.0.0.1]", "", false},
      {"show-pc.venue.example", "", true},  // the hosts file gives it a loopback address
      {"SHOW-PC.venue.example", "192.0.2.2", true},
      {"foh.lan", "192.0.2.2", true},       // ... or the connection's address
      {"foh.lan", "127.0.0.1", false},
      {"printer", "192.0.2.2", false},      // another computer's name
      {"ghost.local", "127.0.0.1", false},  // never a .local name, whatever says it is this one
      {own + ".local", "127.0.0.1", false},
      {own + ".local.", "127.0.0.1", false},
      {"localhost.local", "127.0.0.1", false},
      {own + ".evil.example", "127.0.0.1", false},
      {"evil.example", "192.0.2.2", false},
      {"", "127.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(host_names_this_computer(c.host, c.local_ip, hosts), c.named) << c.host << " on " << c.local_ip;
}

// Over real sockets: a client that poses as 10.0.0.9 on a connection that came to 10.0.0.9 is
// this computer reached by its network address. With access control on it is the engineer
// without a token, unless a page from elsewhere sent its request; it is never capped per address
// nor charged to the memory budget, while another device is.
TEST(ThisComputer, ByItsOwnAddressItIsTheEngineerAndNeverCountedNorCharged) {
  RigOptions o;
  o.access_control = true;
  o.own_address = "10.0.0.9";
  o.memory_budget = 100 * 1024;
  ServerRig rig(o);
  asio::io_context ioc;
  constexpr const char* kOwn = "127.0.0.9";    // poses as 10.0.0.9, this computer's address
  constexpr const char* kOther = "127.0.0.2";  // poses as 10.0.0.2, another device
  auto status = [&](const char* source, const std::string& fields) {
    auto s = connect_from(ioc, rig.port(), source);
    asio::write(s, asio::buffer("GET /api/state HTTP/1.1\r\n" + fields + "\r\n"));
    return read_answer(s).res.result_int();
  };
  struct Case {
    const char* source;
    std::string fields;
    unsigned status;
  };
  const Case cases[] = {
      {kOwn, "Host: 10.0.0.9:3001\r\nOrigin: http://10.0.0.9:3001\r\n", 200},  // the program's own page
      {kOwn, "Host: localhost:3001\r\n", 200},
      {kOwn,
       "Host: " + this_computer_host_name() + ":3001\r\nOrigin: http://" + this_computer_host_name() + ":3001\r\n",
       200},
      {kOwn, "Host: 10.0.0.9:3001\r\nOrigin: http://evil.example\r\n", 401},
      {kOwn, "Host: rebind.evil.example:3001\r\n", 401},
      {kOwn, "Host: " + this_computer_host_name() + ".local:3001\r\n", 401},
      {kOther, "Host: 10.0.0.9:3001\r\nOrigin: http://10.0.0.9:3001\r\n", 401},
      {"127.0.0.1", "Host: 10.0.0.9:3001\r\n", 401},  // that address names no loopback connection's end
  };
  for (const auto& c : cases) EXPECT_EQ(status(c.source, c.fields), c.status) << c.source << " " << c.fields;

  // Past the cap of an address, and a body the budget could not hold beside another.
  std::vector<beast::tcp_stream> held;
  for (size_t i = 0; i < kConnectionsPerAddress + 8; ++i) {
    held.push_back(connect_from(ioc, rig.port(), kOwn));
    asio::write(held.back(), asio::buffer(std::string("GET /api/state HTTP/1.1\r\nHost: 10.0.0.9\r\n\r\n")));
    ASSERT_EQ(read_answer(held.back()).res.body(), "hello") << i;
  }
  auto big = connect_from(ioc, rig.port(), kOwn);
  asio::write(big, asio::buffer(std::string("POST /api/songs HTTP/1.1\r\nHost: 10.0.0.9\r\n"
                                            "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                                            "Content-Length: 200000\r\n\r\n")));
  bhttp::response<bhttp::empty_body> cont;
  beast::flat_buffer buf;
  bhttp::read(big, buf, cont);
  EXPECT_EQ(cont.result_int(), 100);
  EXPECT_EQ(rig.memory_held(), 0u);
  asio::write(big, asio::buffer(std::string(200000, 'x')));
  EXPECT_EQ(read_answer(big).res.body(), "200000");
}

}  // namespace
