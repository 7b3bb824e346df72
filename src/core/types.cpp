/*
 * Compares track lists and tempo sources, supplies the default server settings, and converts the
 * settings types to and from JSON. For each plain struct one table lists the JSON members, and its
 * json_read and json_write share that table, so names and order are kept in one place. TempoSource
 * differs: a "type" member names the variant, and the variant's own table handles the members
 * beside it. The comparisons do not use these tables, so a field added to a struct has to be added
 * to them by hand.
 */
#include "core/types.hpp"

namespace nusk_core::types {

// These capitalised words differ from the lower-case ones in kChannelModes, which are the JSON
// form, so the two cannot stand in for each other.
std::string_view display(MidiChannelMode m) {
  return m == MidiChannelMode::Remap ? "Remap" : "Passthrough";
}

std::string default_recording_format() { return "wav"; }

namespace {
// Two absent values are equal and an absent one differs from any present one, 0.0 included.
// Equality is numeric: 0.0 equals -0.0, while NaN differs even from itself, so a list holding a
// NaN compares as different from its own copy.
bool opt_f64_ne(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a && !(*a == *b);
}
}  // namespace

bool FileTrackConfig::ne(const std::vector<FileTrackConfig>& a,
                         const std::vector<FileTrackConfig>& b) {
  // Besides deciding the result early, the length check keeps b[i] in range in the loop. Entries
  // are compared by position, so the same tracks in another order count as different.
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

// Entries are paired by position, as for file tracks, but every field here has exact equality, so
// a list always equals its copy.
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
  // Once the variants are known to match, the pointers taken from b below cannot be null when
  // those taken from a are not.
  if (a->v.index() != b->v.index()) return true;
  if (const auto* m = a->manual()) {
    const auto* n = b->manual();
    return !(m->bpm == n->bpm) || m->time_sig_num != n->time_sig_num ||
           m->time_sig_den != n->time_sig_den;
  }
  // The variant has two alternatives, so a source that is not manual holds a MIDI file on both
  // sides.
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
  // The colour lists run parallel to the name lists: one unset entry for each name, six for
  // channels and four for buses. Sizing them from the names keeps them in step when the default
  // names change.
  c.channel_colors.assign(c.channel_names.size(), std::nullopt);
  c.bus_colors.assign(c.bus_names.size(), std::nullopt);
  // Six entries, numbered 0 to 5, to match the six channel names above.
  for (uint64_t i = 0; i < 6; ++i) c.input_mapping.push_back({i, false});
  // Four entries, one for each bus name, numbered 0, 2, 4 and 6, which all lie below the 8 output
  // channels set above.
  for (uint64_t i = 0; i < 4; ++i) c.output_mapping.push_back({i * 2, true});
  return c;
}

// A narrower test than FileTrackConfig::ne: renaming or recolouring a track makes ne true but
// leaves this false. Tracks are paired by position, so swapping two tracks with different files
// asks for a restart.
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

// ---------------------------------------------------------------------------------------------
// JSON forms

#include "core/json/json.hpp"
#include "core/json/record.hpp"

namespace nusk_core::types {

using namespace nusk_core::json;

namespace {

// The words stand in the order of the enumerators, which is the only link between a word and its
// value here. Reordering either side alone would change the meaning of stored files.
constexpr std::array<std::string_view, 3> kClickSounds{"digital", "woodblock", "rim"};
constexpr std::array<std::string_view, 2> kChannelModes{"remap", "passthrough"};
// The order must follow the alternatives of TempoSource::v: json_write indexes this array with
// v.index(), and json_read takes position 0 as Manual.
constexpr std::array<std::string_view, 2> kTempoVariants{"Manual", "MidiFile"};

// The offset and trims are left out of the output when unset, whereas color carries no such rule.
// The element count in the text is written by hand and has to follow the number of fields.
const auto kFileTrack = record<FileTrackConfig>(
    "struct FileTrackConfig", "struct FileTrackConfig with 6 elements", field("name", &FileTrackConfig::name),
    field("file_path", &FileTrackConfig::file_path), field("color", &FileTrackConfig::color).or_default(),
    field("offset_secs", &FileTrackConfig::offset_secs).or_default().omit_if(Omit::IfNone),
    field("trim_start_secs", &FileTrackConfig::trim_start_secs).or_default().omit_if(Omit::IfNone),
    field("trim_end_secs", &FileTrackConfig::trim_end_secs).or_default().omit_if(Omit::IfNone));

const auto kMidiTrack = record<MidiTrackConfig>(
    "struct MidiTrackConfig", "struct MidiTrackConfig with 6 elements", field("name", &MidiTrackConfig::name),
    field("file_path", &MidiTrackConfig::file_path),
    field("output_port_name", &MidiTrackConfig::output_port_name),
    field("midi_channel", &MidiTrackConfig::midi_channel),
    field("channel_mode", &MidiTrackConfig::channel_mode).or_default(),
    field("color", &MidiTrackConfig::color).or_default());

// Stands in for a missing time_sig_num or time_sig_den, the same 4 that TempoManual starts with.
uint8_t four() { return 4; }

const auto kManual = record<TempoSource::Manual>(
    "struct variant TempoSource::Manual", "struct variant TempoSource::Manual with 3 elements",
    field("bpm", &TempoSource::Manual::bpm), field("time_sig_num", &TempoSource::Manual::time_sig_num).or_default(four),
    field("time_sig_den", &TempoSource::Manual::time_sig_den).or_default(four));

const auto kMidiFile = record<TempoSource::MidiFile>(
    "struct variant TempoSource::MidiFile", "struct variant TempoSource::MidiFile with 1 element",
    field("file_path", &TempoSource::MidiFile::file_path));

// This and yes supply token_ttl_hours and auto_advance when they are missing. They repeat the
// initialisers in ServerConfig, so a changed default has to be changed in both places.
uint64_t eight() { return 8; }
bool yes() { return true; }

// Only the first four members, ws_port to bus_names, have no default; the other fifteen do, so
// settings stored without them can still be read. A new member needs a default for the same
// reason.
const auto kServerConfig = record<ServerConfig>(
    "struct ServerConfig", "struct ServerConfig with 19 elements", field("ws_port", &ServerConfig::ws_port),
    field("stream_config", &ServerConfig::stream_config), field("channel_names", &ServerConfig::channel_names),
    field("bus_names", &ServerConfig::bus_names), field("channel_colors", &ServerConfig::channel_colors).or_default(),
    field("bus_colors", &ServerConfig::bus_colors).or_default(),
    field("input_mapping", &ServerConfig::input_mapping).or_default(),
    field("output_mapping", &ServerConfig::output_mapping).or_default(),
    field("file_tracks", &ServerConfig::file_tracks).or_default(),
    field("midi_tracks", &ServerConfig::midi_tracks).or_default(),
    field("multitrack_recording", &ServerConfig::multitrack_recording).or_default(),
    field("recording_format", &ServerConfig::recording_format).or_default(default_recording_format),
    field("tempo_source", &ServerConfig::tempo_source).or_default(),
    field("regions_file", &ServerConfig::regions_file).or_default(),
    field("click_enabled", &ServerConfig::click_enabled).or_default(),
    field("click_sound", &ServerConfig::click_sound).or_default(),
    field("access_control", &ServerConfig::access_control).or_default(),
    field("token_ttl_hours", &ServerConfig::token_ttl_hours).or_default(eight),
    field("auto_advance", &ServerConfig::auto_advance).or_default(yes));

}  // namespace

bool json_read(Source& s, ClickSound& v) { return read_enum(s, v, kClickSounds); }
bool json_read(Source& s, MidiChannelMode& v) { return read_enum(s, v, kChannelModes); }
void json_write(Writer& w, ClickSound v) { write_enum(w, v, kClickSounds); }
void json_write(Writer& w, MidiChannelMode v) { write_enum(w, v, kChannelModes); }

bool json_read(Source& s, FileTrackConfig& v) { return read_record(s, v, kFileTrack); }
bool json_read(Source& s, MidiTrackConfig& v) { return read_record(s, v, kMidiTrack); }
void json_write(Writer& w, const FileTrackConfig& v) { write_record(w, v, kFileTrack); }
void json_write(Writer& w, const MidiTrackConfig& v) { write_record(w, v, kMidiTrack); }

bool json_read(Source& s, TempoSource& v) {
  size_t variant = 0;
  Value rest;
  if (!s.read_tagged("type", "internally tagged enum TempoSource", kTempoVariants, variant, rest))
    return false;
  // The variant's fields are read from the buffered members; an error there takes the position
  // and path of the whole tempo-source value.
  ValueSource fields(rest);
  bool ok;
  if (variant == 0) {
    TempoSource::Manual m;
    ok = read_record(fields, m, kManual);
    // The target is assigned only after all the variant's fields were read, so a failed read
    // leaves v as it was.
    if (ok) v.v = m;
  } else {
    TempoSource::MidiFile m;
    ok = read_record(fields, m, kMidiFile);
    if (ok) v.v = std::move(m);
  }
  return ok || s.fail_from(fields.error);
}

void json_write(Writer& w, const TempoSource& v) {
  w.begin_object();
  w.key("type");
  w.string(kTempoVariants[v.v.index()]);
  // The object is already open and holds the tag, so only the fields are added: a manual source
  // gives type, bpm, time_sig_num and time_sig_den in one flat object, the shape json_read
  // expects.
  if (const auto* m = v.manual()) write_fields(w, *m, kManual);
  else write_fields(w, *v.midi_file(), kMidiFile);
  w.end_object();
}

bool json_read(Source& s, ServerConfig& v) { return read_record(s, v, kServerConfig); }
void json_write(Writer& w, const ServerConfig& v) { write_record(w, v, kServerConfig); }

}  // namespace nusk_core::types
