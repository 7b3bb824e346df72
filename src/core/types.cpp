#include "core/types.hpp"

namespace nusk_core::types {

std::string_view display(MidiChannelMode m) {
  return m == MidiChannelMode::Remap ? "Remap" : "Passthrough";
}

std::string default_recording_format() { return "wav"; }

namespace {
bool opt_f64_ne(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a && !(*a == *b);
}
}  // namespace

bool FileTrackConfig::ne(const std::vector<FileTrackConfig>& a,
                         const std::vector<FileTrackConfig>& b) {
  if (a.size() != b.size()) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.name != y.name || x.file_path != y.file_path || x.color != y.color ||
        opt_f64_ne(x.offset_secs, y.offset_secs) ||
        opt_f64_ne(x.trim_start_secs, y.trim_start_secs) ||
        opt_f64_ne(x.trim_end_secs, y.trim_end_secs))
      return true;
  }
  return false;
}

bool MidiTrackConfig::ne(const std::vector<MidiTrackConfig>& a,
                         const std::vector<MidiTrackConfig>& b) {
  if (a.size() != b.size()) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.name != y.name || x.file_path != y.file_path || x.output_port_name != y.output_port_name ||
        x.midi_channel != y.midi_channel || x.channel_mode != y.channel_mode || x.color != y.color)
      return true;
  }
  return false;
}

bool TempoSource::ne(const std::optional<TempoSource>& a, const std::optional<TempoSource>& b) {
  if (!a && !b) return false;
  if (!a || !b) return true;
  if (a->v.index() != b->v.index()) return true;
  if (const auto* m = a->manual()) {
    const auto* n = b->manual();
    return !(m->bpm == n->bpm) || m->time_sig_num != n->time_sig_num ||
           m->time_sig_den != n->time_sig_den;
  }
  return a->midi_file()->file_path != b->midi_file()->file_path;
}

ServerConfig ServerConfig::default_config() {
  ServerConfig c;
  c.ws_port = 3001;
  c.stream_config.sample_rate = 48000.0;
  c.stream_config.buffer_size = 128;
  c.stream_config.input_channels = 2;
  c.stream_config.output_channels = 8;
  c.channel_names = {"Vocals", "Guitar", "Bass", "Keys", "Drums L", "Drums R"};
  c.bus_names = {"FOH", "Singer IEM", "Guitarist IEM", "Drummer IEM"};
  c.channel_colors.assign(c.channel_names.size(), std::nullopt);
  c.bus_colors.assign(c.bus_names.size(), std::nullopt);
  for (uint64_t i = 0; i < 6; ++i) c.input_mapping.push_back({i, false});
  for (uint64_t i = 0; i < 4; ++i) c.output_mapping.push_back({i * 2, true});
  return c;
}

bool ServerConfig::file_tracks_need_restart(const std::vector<FileTrackConfig>& prev,
                                            const std::vector<FileTrackConfig>& next) {
  if (prev.size() != next.size()) return true;
  for (size_t i = 0; i < prev.size(); ++i) {
    const auto& a = prev[i];
    const auto& b = next[i];
    if (a.file_path != b.file_path || opt_f64_ne(a.offset_secs, b.offset_secs) ||
        opt_f64_ne(a.trim_start_secs, b.trim_start_secs) ||
        opt_f64_ne(a.trim_end_secs, b.trim_end_secs))
      return true;
  }
  return false;
}

}  // namespace nusk_core::types
