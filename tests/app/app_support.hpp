#pragma once
// Helpers of the program's tests: a state over the virtual device, and what the broadcast carried.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "library/temp_home.hpp"
#include "platform/audio/virtual_device.hpp"
#include "server/state_test_support.hpp"
#include "ws_server/state.hpp"

namespace nusk_test {

namespace vd = nusk_platform::audio::virtual_device;

// One broadcast item: a text message or the bytes of a binary frame.
struct Sent {
  bool binary = false;
  std::string text;
  std::vector<uint8_t> bytes;
};

inline std::vector<Sent> drain(nusk_ws_server::BroadcastRx& rx) {
  std::vector<Sent> out;
  for (;;) {
    auto r = rx.try_recv();
    if (r.status != decltype(r)::Status::Ok) break;
    Sent s;
    if (auto* t = r.value->as_text()) s.text = *t->text;
    if (auto* b = r.value->as_binary()) {
      s.binary = true;
      s.bytes = *b->bytes;
    }
    out.push_back(std::move(s));
  }
  return out;
}

inline std::vector<std::string> texts(const std::vector<Sent>& sent) {
  std::vector<std::string> out;
  for (const auto& s : sent)
    if (!s.binary) out.push_back(s.text);
  return out;
}

// A temporary HOME and the virtual device in step mode as the only device.
class VirtualDeviceHome : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    vd::reset();
    vd::set_real_devices_enabled(false);
    vd::set_step_mode(vd::kDefaultDevice, true);
  }
  void TearDown() override {
    vd::reset();
    TempHome::TearDown();
  }
};

}  // namespace nusk_test
