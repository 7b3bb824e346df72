#include "audio_engine/device.hpp"

#include <fmt/core.h>

#include "core/json/record.hpp"
#include "platform/audio/hal.hpp"

namespace nusk_audio_engine::device {

namespace hal = nusk_platform::audio;
using nusk_core::Error;

namespace {

// Length of the valid UTF-8 sequence at s[i], or the length of its longest valid prefix as a
// negative number (at least -1) when the sequence is broken there.
int utf8_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -k;
  }
  return len;
}

// The text with every broken UTF-8 sequence (its longest valid prefix, at least one byte)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int len = utf8_length(s, i);
    if (len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += -len;
    }
  }
  return out;
}

std::string device_name(uint32_t id) {
  std::string raw;
  if (hal::device_name(id, raw) != hal::kOk) return fmt::format("Device {}", id);
  return utf8_lossy(raw);
}

}  // namespace

nusk_core::Result<uint32_t> get_channel_count(uint32_t device_id, bool input) {
  const hal::Scope scope = input ? hal::Scope::Input : hal::Scope::Output;
  uint32_t streams = 0;
  if (hal::OsStatus st = hal::stream_count(device_id, scope, streams); st != hal::kOk)
    return Error(fmt::format("Failed to get stream config size (status: {})", st));
  if (streams == 0) return uint32_t{0};
  std::vector<uint32_t> channels(streams, 0);
  if (hal::OsStatus st = hal::stream_configuration(device_id, scope, channels); st != hal::kOk)
    return Error(fmt::format("Failed to get stream configuration (status: {})", st));
  uint32_t total = 0;
  for (uint32_t c : channels) total += c;  // 32-bit arithmetic, wrapping like the device's
  return total;
}

nusk_core::Result<std::vector<AudioDevice>> enumerate_devices() {
  uint32_t bytes = 0;
  if (hal::OsStatus st = hal::device_list_size(bytes); st != hal::kOk)
    return Error(fmt::format("Failed to get device list size (status: {})", st));
  std::vector<hal::DeviceId> ids(bytes / sizeof(hal::DeviceId), 0);
  uint32_t count = 0;
  if (hal::OsStatus st = hal::device_list(ids, count); st != hal::kOk)
    return Error(fmt::format("Failed to enumerate devices (status: {})", st));
  // A device that went away between the two calls leaves no empty entry behind.
  ids.resize(std::min<size_t>(count, ids.size()));

  std::vector<AudioDevice> devices;
  devices.reserve(ids.size());
  for (hal::DeviceId id : ids) {
    AudioDevice d;
    d.id = id;
    d.name = device_name(id);
    auto in = get_channel_count(id, true);
    d.input_channels = in.ok() ? *in : 0;
    auto out = get_channel_count(id, false);
    d.output_channels = out.ok() ? *out : 0;
    devices.push_back(std::move(d));
  }
  return devices;
}

namespace {
using namespace nusk_core::json;
const auto kAudioDevice = record<AudioDevice>(
    "struct AudioDevice", "struct AudioDevice with 4 elements", field("id", &AudioDevice::id),
    field("name", &AudioDevice::name), field("input_channels", &AudioDevice::input_channels),
    field("output_channels", &AudioDevice::output_channels));
}  // namespace

void json_write(Writer& w, const AudioDevice& v) { write_record(w, v, kAudioDevice); }

}  // namespace nusk_audio_engine::device
