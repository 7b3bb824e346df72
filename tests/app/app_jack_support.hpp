#pragma once
// Helpers of the program's tests on a JACK server of their own (jack_server.hpp).
#include <cstdint>

#include "jack_server.hpp"
#include "platform/audio/hal.hpp"

namespace nusk_test {

// Ready once the server takes a client and the audio layer lists a device of it (beside the
// virtual device).
inline bool jack_device_listed() {
  uint32_t bytes = 0;
  return jack_server_answers() && nusk_platform::audio::device_list_size(bytes) == nusk_platform::audio::kOk &&
         bytes > 4;
}

}  // namespace nusk_test
