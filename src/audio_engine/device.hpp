#pragma once
// The audio devices of the computer: the list with names and channel counts, and the channel
// count of one side of one device. Nothing is kept: every call asks the audio layer afresh.
#include <cstdint>
#include <string>
#include <vector>

#include "core/json/fwd.hpp"
#include "core/result.hpp"

namespace nusk_audio_engine::device {

struct AudioDevice {
  uint32_t id = 0;  // the value that goes into input_device_id or output_device_id
  std::string name;  // "Device {id}" when the name cannot be read
  uint32_t input_channels = 0;  // over all input streams; 0 when it cannot be read
  uint32_t output_channels = 0;
};

// Every device in the order the audio layer reports them.
nusk_core::Result<std::vector<AudioDevice>> enumerate_devices();

// Total channels over all streams of the input side (`input` true) or the output side.
nusk_core::Result<uint32_t> get_channel_count(uint32_t device_id, bool input);

// JSON form: {"id":…,"name":…,"input_channels":…,"output_channels":…}.
void json_write(nusk_core::json::Writer& w, const AudioDevice& v);

}  // namespace nusk_audio_engine::device
