// The device, MIDI port and host routes over the real router, with the virtual audio device.
#include <gtest/gtest.h>

#include "audio_engine/device.hpp"
#include "config_support.hpp"
#include "server/api/devices.hpp"

namespace {

using nusk_test_api::api_request;
using nusk_ws_server::api::InterfaceAddress;

// Requests go straight into the router's coroutine, with no listening server: each one is run to
// its end on an event loop of its own, and the test then compares the status and the JSON text of
// the finished response. What the device answers should contain comes from enumerating the devices
// directly in the same process, so no id or channel count is written into the tests. The HostInfo
// tests need no router and call the address choice and the host name suffix as plain functions.
class DeviceRoutes : public ::testing::Test {
 protected:
  void SetUp() override { nusk_ws_server::api::bind_device_routes(router, nullptr); }
  nusk_ws_server::http::Response get(const std::string& target) {
    return nusk_test_http_run(router.handle(api_request("GET", target)));
  }
  template <class T>
  static T nusk_test_http_run(boost::asio::awaitable<T> aw) {
    // run() returns once the spawned coroutine has finished, so get() below does not wait; it
    // rethrows whatever the coroutine threw.
    boost::asio::io_context ioc;
    auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
    ioc.run();
    return fut.get();
  }
  nusk_ws_server::http::Router router;
};

TEST_F(DeviceRoutes, DevicesAndTheirChannelCounts) {
  auto res = get("/api/devices");
  ASSERT_EQ(res.status, 200);
  ASSERT_EQ(res.body.front(), '[');
  auto devices = nusk_audio_engine::device::enumerate_devices();
  ASSERT_TRUE(devices.ok());
  ASSERT_FALSE(devices->empty());
  const auto& dev = devices->front();
  EXPECT_NE(res.body.find("\"id\":" + std::to_string(dev.id) + ",\"name\":"), std::string::npos) << res.body;

  res = get("/api/devices/" + std::to_string(dev.id) + "/channels");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"input_count\":" + std::to_string(dev.input_channels) +
                          ",\"output_count\":" + std::to_string(dev.output_channels) + "}");

  // 4000000000 still fits in 32 bits, so it is read as an id and fails only at the device, with
  // 404. 4294967296 is 2^32, one past the largest 32-bit value, and is refused with 400 just as
  // "abc" is.
  res = get("/api/devices/4000000000/channels");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body.rfind("Failed to get stream config", 0), 0u) << res.body;
  EXPECT_EQ(get("/api/devices/abc/channels").status, 400);
  EXPECT_EQ(get("/api/devices/4294967296/channels").status, 400);
}

TEST_F(DeviceRoutes, MidiPortsAndHostAnswer200) {
  auto res = get("/api/midi/ports");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.front(), '[');
  res = get("/api/host");
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(".local\",\"ip\":\""), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(",\"port\":3001}"), std::string::npos) << res.body;
}

TEST(HostInfo, AddressChoiceFromAnInjectedInterfaceList) {
  using nusk_ws_server::api::pick_host_ip;
  const InterfaceAddress lo{"lo", true, true, "127.0.0.1"};
  const InterfaceAddress v6{"eth0", false, false, ""};
  const InterfaceAddress eth{"eth0", true, false, "192.168.1.20"};
  const InterfaceAddress wlan{"wlan0", true, false, "10.0.0.5"};
  EXPECT_EQ(pick_host_ip(std::nullopt), "");
  EXPECT_EQ(pick_host_ip(std::vector{lo, v6}), "");
  EXPECT_EQ(pick_host_ip(std::vector{lo, v6, eth, wlan}), "192.168.1.20");
  // The first usable entry wins, so swapping the two changes the answer.
  EXPECT_EQ(pick_host_ip(std::vector{wlan, eth}), "10.0.0.5");
  // A name that is not valid UTF-8 voids the whole list: the usable eth entry before it no longer
  // counts.
  EXPECT_EQ(pick_host_ip(std::vector{lo, eth, InterfaceAddress{"bad\xff", false, false, ""}}), "");
}

TEST(HostInfo, LocalSuffix) {
  using nusk_ws_server::api::local_host_name;
  EXPECT_EQ(local_host_name("stage-mac"), "stage-mac.local");
  EXPECT_EQ(local_host_name("stage-mac.local"), "stage-mac.local");
  // The suffix is compared case-sensitively, so ".LOCAL" does not count as present.
  EXPECT_EQ(local_host_name("STAGE.LOCAL"), "STAGE.LOCAL.local");
  EXPECT_EQ(local_host_name(""), ".local");
  // The invalid byte becomes U+FFFD, which is ef bf bd in UTF-8.
  EXPECT_EQ(local_host_name("a\xff"), "a\xef\xbf\xbd.local");
}

}  // namespace
