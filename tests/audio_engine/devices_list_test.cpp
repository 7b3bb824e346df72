// The device list and channel counts over virtual devices, including every failure path.
#include <gtest/gtest.h>

#include "audio_engine/device.hpp"
#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "devices_support.hpp"

namespace devices_test {
namespace {

using device::AudioDevice;
using device::enumerate_devices;
using device::get_channel_count;

// Adds nothing to the fixture but a suite name of its own; each test starts with just the default
// virtual device.
class DeviceList : public VirtualDevices {};

// Goes through the JSON writer, so the comparison also fixes the key names and their order.
std::string to_json(const std::vector<AudioDevice>& devices) {
  std::string out;
  nusk_core::json::TextWriter w(out);
  w.begin_array();
  for (const auto& d : devices) json_write(w, d);
  w.end_array();
  return out;
}

TEST_F(DeviceList, ListsEveryDeviceInOrderWithNamesAndSummedStreams) {
  vd::Profile multi;
  multi.name = "Stage Box";
  // The streams of a side are summed, here 2 + 8 = 10 channels; a side without streams counts 0.
  multi.input_streams = {2, 8};
  multi.output_streams = {};
  const hal::DeviceId id = vd::add(multi);
  auto devices = enumerate_devices();
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  EXPECT_EQ(to_json(*devices),
            "[{\"id\":2,\"name\":\"NUSK Virtual Device\",\"input_channels\":8,\"output_channels\":8},"
            "{\"id\":" + std::to_string(id) +
                ",\"name\":\"Stage Box\",\"input_channels\":10,\"output_channels\":0}]");
}

TEST_F(DeviceList, UnreadableNameAndCountsFallBackWithoutFailingTheList) {
  vd::Profile profile;
  profile.name = "Gone";
  const hal::DeviceId a = vd::add(profile);
  const hal::DeviceId b = vd::add(profile);
  // Both added devices share a name, so the faults are tied to their ids, and the fallback name is
  // built from the id as well.
  vd::inject_fault({vd::Call::DeviceName, -5, a});
  vd::inject_fault({vd::Call::DeviceName, -5, b});
  // This failure zeroes both sides of b, while a, which lost only its name, keeps its counts.
  vd::inject_fault({vd::Call::StreamCount, -6, b});
  auto devices = enumerate_devices();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[1].name, "Device " + std::to_string(a));
  EXPECT_EQ((*devices)[1].input_channels, 8u);  // counts as usual
  EXPECT_EQ((*devices)[2].name, "Device " + std::to_string(b));
  EXPECT_EQ((*devices)[2].input_channels, 0u);
  EXPECT_EQ((*devices)[2].output_channels, 0u);
}

TEST_F(DeviceList, BrokenUtf8InANameIsReplaced) {
  vd::Profile profile;
  // The literal is split because a hex escape would otherwise swallow the following A. FF is never
  // valid and E2 82 is a sequence cut short; each becomes one replacement character, while the
  // complete C3 A9 stays.
  profile.name = std::string("Mic\xFF" "A\xE2\x82 B\xC3\xA9");
  vd::add(profile);
  auto devices = enumerate_devices();
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ((*devices)[1].name, "Mic\xEF\xBF\xBD" "A\xEF\xBF\xBD B\xC3\xA9");
}

TEST_F(DeviceList, NoDevicesGivesAnEmptyList) {
  ASSERT_TRUE(vd::remove(vd::kDefaultDevice));
  auto devices = enumerate_devices();
  ASSERT_TRUE(devices.ok());
  EXPECT_TRUE(devices->empty());
}

TEST_F(DeviceList, ListFailuresCarryTheStatus) {
  vd::inject_fault({vd::Call::DeviceListSize, -10, std::nullopt, 0, 1});
  auto a = enumerate_devices();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "Failed to get device list size (status: -10)");
  // The first fault must be used up by now: this call has to get past the size query to fail at
  // the list itself.
  vd::inject_fault({vd::Call::DeviceList, 2003332927, std::nullopt, 0, 1});
  auto b = enumerate_devices();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message, "Failed to enumerate devices (status: 2003332927)");
}

TEST_F(DeviceList, ChannelCountPerSideAndItsFailures) {
  vd::Profile profile;
  profile.input_streams = {};
  profile.output_streams = {2, 2, 4};
  const hal::DeviceId id = vd::add(profile);
  // true asks for the input side and false for the output side, where 2 + 2 + 4 gives 8.
  EXPECT_EQ(*get_channel_count(id, true), 0u);
  EXPECT_EQ(*get_channel_count(id, false), 8u);

  vd::inject_fault({vd::Call::StreamCount, -1, id, 0, 1});
  auto size_fail = get_channel_count(id, false);
  ASSERT_FALSE(size_fail.ok());
  EXPECT_EQ(size_fail.error().message, "Failed to get stream config size (status: -1)");
  // The count query has to work again here, so that the failure comes from the second step and
  // carries the other message.
  vd::inject_fault({vd::Call::StreamConfiguration, -2, id, 0, 1});
  auto read_fail = get_channel_count(id, false);
  ASSERT_FALSE(read_fail.ok());
  EXPECT_EQ(read_fail.error().message, "Failed to get stream configuration (status: -2)");

  // An id that no device has already fails at the first step.
  auto unknown = get_channel_count(4242, true);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "Failed to get stream config size (status: -1001)");
}

TEST_F(DeviceList, DefaultsAreTheVirtualDeviceWhenNoRealDeviceExists) {
  // A second device must not take over as default. Both ids start at 0, so a call that left them
  // unwritten would show.
  vd::add(vd::Profile{});
  hal::DeviceId in = 0, out = 0;
  EXPECT_EQ(hal::default_input_device(in), hal::kOk);
  EXPECT_EQ(hal::default_output_device(out), hal::kOk);
  EXPECT_EQ(in, vd::kDefaultDevice);
  EXPECT_EQ(out, vd::kDefaultDevice);
}

}  // namespace
}  // namespace devices_test
