// Feeds arbitrary bytes to the JSON readers: the buffered value, the records of the shared data
// model (text and buffered), and the REST form with error paths. Any input must end in a value or
// an error, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/audio_types.hpp"
#include "core/json/json.hpp"
#include "core/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nusk_core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = json::parse_value(text); v.ok()) {
    audio_types::MixerState m;
    (void)json::read_value(*v, m);
    audio_types::EffectsConfig e;
    (void)json::read_value(*v, e);
    (void)json::to_string(*v);
  }
  audio_types::MixerState m;
  if (!json::read_text(text, m)) (void)json::to_string_indented(m);
  types::ServerConfig c;
  if (!json::read_text(text, c, true)) (void)json::to_string(c);
  std::optional<types::TempoSource> t;
  (void)json::read_text(text, t, true);
  return 0;
}
