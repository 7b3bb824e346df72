// Prints the audio devices as a JSON list:
// [{"id":…,"name":…,"input_channels":…,"output_channels":…}, …]
#include <cstdio>
#include <string>

#include "audio_engine/device.hpp"
#include "core/json/json.hpp"
#include "core/json/writer.hpp"

// Enumeration finishes before anything is printed, so on failure standard output stays empty and
// the exit status is 1. With no devices the loop writes nothing and the list is [].
int main() {
  auto devices = nusk_audio_engine::device::enumerate_devices();
  if (!devices.ok()) {
    std::fprintf(stderr, "nusk-devices: %s\n", devices.error().message.c_str());
    return 1;
  }
  std::string out;
  nusk_core::json::TextWriter w(out);
  w.begin_array();
  for (const auto& d : *devices) json_write(w, d);
  w.end_array();
  std::printf("%s\n", out.c_str());
  return 0;
}
