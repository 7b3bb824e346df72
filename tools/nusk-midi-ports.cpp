// Prints the MIDI destinations as a JSON list: [{"index":…,"name":…}, …]. Without a MIDI
// system the list is empty and the warning goes to standard error.
#include <cstdio>
#include <string>

#include "core/json/json.hpp"
#include "core/json/writer.hpp"
#include "core/log.hpp"
#include "show/midi/midi_playback.hpp"

int main() {
  // Log lines go to standard error, so standard output holds only the list.
  nusk_core::LogCapture log;
  const auto ports = nusk_ws_server::enumerate_midi_ports();
  for (const auto& line : log.lines()) std::fprintf(stderr, "%s\n", line.c_str());
  std::string out;
  nusk_core::json::TextWriter w(out);
  w.begin_array();
  for (const auto& p : ports) json_write(w, p);
  w.end_array();
  std::printf("%s\n", out.c_str());
  return 0;
}
