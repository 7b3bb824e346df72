// nusk-json [--indented | --rest] RECORD
// Reads one JSON text on standard input as RECORD and prints it written back (compact, or in the
// indented library-file layout), or prints the error the system would report and exits 1.
// ClientMessage and ServerMessage are read as the WebSocket server reads and writes them: a client
// request is printed back in its object form or with the error text of the reader; a server
// message is printed as the compact text the server sends (both ignore the layout options).
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "core/audio_types.hpp"
#include "core/auth_settings.hpp"
#include "core/json/json.hpp"
#include "core/regions.hpp"
#include "core/setlists.hpp"
#include "core/songs.hpp"
#include "core/tempo.hpp"
#include "core/templates.hpp"
#include "core/types.hpp"
#include "protocol/protocol.hpp"

namespace {

enum class Mode { Compact, Indented, Rest };

template <class T>
int run(std::string_view text, Mode mode) {
  T v{};
  if (auto err = nusk_core::json::read_text(text, v, mode == Mode::Rest)) {
    std::cout << (mode == Mode::Rest ? err->rest_string() : err->to_string()) << "\n";
    return 1;
  }
  std::cout << (mode == Mode::Indented ? nusk_core::json::to_string_indented(v)
                                       : nusk_core::json::to_string(v))
            << "\n";
  return 0;
}

// A WebSocket message: read by the server's own reader, printed by its own writer.
template <auto Parse, auto Write>
int run_message(std::string_view text, Mode) {
  auto msg = Parse(text);
  if (!msg) {
    std::cout << msg.error().message << "\n";
    return 1;
  }
  std::cout << Write(*msg) << "\n";
  return 0;
}

using Runner = int (*)(std::string_view, Mode);

const std::map<std::string_view, Runner>& records() {
  using namespace nusk_core::audio_types;
  using namespace nusk_core::types;
  static const std::map<std::string_view, Runner> table{
      {"MixerState", &run<MixerState>},
      {"ChannelState", &run<ChannelState>},
      {"Bus", &run<Bus>},
      {"BusSend", &run<BusSend>},
      {"EffectsConfig", &run<EffectsConfig>},
      {"EqConfig", &run<EqConfig>},
      {"CompressorConfig", &run<CompressorConfig>},
      {"ReverbConfig", &run<ReverbConfig>},
      {"ServerConfig", &run<ServerConfig>},
      {"StreamConfig", &run<StreamConfig>},
      {"ChannelMapping", &run<ChannelMapping>},
      {"FileTrackConfig", &run<FileTrackConfig>},
      {"MidiTrackConfig", &run<MidiTrackConfig>},
      {"TempoSource", &run<std::optional<TempoSource>>},
      {"ClickSound", &run<ClickSound>},
      {"Region", &run<nusk_core::regions::Region>},
      {"TransportInfo", &run<nusk_core::tempo::TransportInfo>},
      {"Value", &run<nusk_core::json::Value>},
      {"ClientMessage", &run_message<&nusk_ws_server::protocol::parse_client_message,
                                      &nusk_ws_server::protocol::client_message_to_json>},
      {"ServerMessage", &run_message<&nusk_ws_server::protocol::parse_server_message,
                                      &nusk_ws_server::protocol::serialize_msg>},
      {"Song", &run<nusk_core::songs::Song>},
      {"SongMeta", &run<nusk_core::songs::SongMeta>},
      {"Setlist", &run<nusk_core::songs::Setlist>},
      {"SetlistInfo", &run<nusk_core::songs::SetlistInfo>},
      {"SessionTemplate", &run<nusk_core::templates::SessionTemplate>},
      {"TemplateMeta", &run<nusk_core::templates::TemplateMeta>},
      {"AuthSettings", &run<nusk_core::paths::AuthSettings>},
  };
  return table;
}

int usage() {
  std::cerr << "usage: nusk-json [--indented | --rest] RECORD < JSON\nrecords:";
  for (const auto& [name, _] : records()) std::cerr << " " << name;
  std::cerr << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::Compact;
  std::string_view name;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--indented") mode = Mode::Indented;
    else if (a == "--rest") mode = Mode::Rest;
    else if (name.empty() && !a.starts_with("--")) name = a;
    else return usage();
  }
  const auto it = records().find(name);
  if (it == records().end()) return usage();
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  return it->second(text, mode);
}
