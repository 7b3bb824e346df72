// Panic holds the MIDI outputs (invariant 3), with the devices paused: a song with a MIDI track
// plays (its notes reach the capture's MIDI input), the engineer presses Panic, and another screen
// presses Play (over its WebSocket or the REST route) while Panic holds. The transport runs, yet
// no note-on reaches the capture until ClearPanic; then the notes come again from where the
// transport has got to.
#include <fmt/format.h>

#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

constexpr double kHeard = 2.0;      // how long the notes are listened for; the song's MIDI has one every 0.5 s
constexpr double kSettle = 0.15;    // a note sent just before the Panic is still on its way this long
constexpr double kUnderPanic = 2.0;  // how long Panic holds with the transport running

bool song_with_midi(const SongModel& s) { return s.midi && !s.files_deleted; }

}  // namespace

void Run::probe_panic_midi() {
  if (!capture || !capture->connected()) {
    log("probe panic_midi skipped: the capture is not on the JACK server");
    return;
  }
  WsClient engineer(WsOptions{}), other(WsOptions{});
  const auto ready = [](WsClient& ws) {
    return ws.wait_connected() && ws.wait_for([](const View& v) { return v.mix.has_value(); }, 5);
  };
  if (!ready(engineer) || !ready(other)) return;
  if (engineer.view().panic) {
    engineer.send(R"({"type":"ClearPanic"})");
    engineer.wait_for([](const View& v) { return !v.panic; }, 5);
  }
  stop_and_end_take(engineer, 0.3);
  const auto song = run_song(song_with_midi);
  if (!song) {
    log("probe panic_midi skipped: no song with MIDI could be loaded");
    return;
  }
  const bool by_rest = rng_() % 2 == 0;
  log(fmt::format("probe: Panic, then Play from another screen ({}) of '{}', its MIDI captured",
                  by_rest ? "REST" : "WebSocket", song->name));

  // Playing: the song's notes reach the capture (else there is nothing to judge).
  rest("probe", request("POST", "/api/transport", R"({"action":"play"})"), 5);
  const uint64_t before_play = capture->note_ons();
  sleep_secs(kHeard);
  if (capture->note_ons() == before_play) {
    log("probe check skipped: no note of the song reached the capture while it played");
    stop_and_end_take(engineer, 0.3);
    return;
  }

  engineer.send(R"({"type":"Panic"})");
  if (!engineer.wait_for([](const View& v) { return v.panic && !v.playing; }, 5)) {
    log("probe check skipped: panic did not show on screen");
  } else {
    sleep_secs(kSettle);
    const uint64_t at_panic = capture->note_ons();
    const auto played =
        by_rest ? rest("probe", request("POST", "/api/transport", R"({"action":"play"})"), 5).status : 0;
    if (!by_rest) other.send(R"({"type":"TransportPlay"})");
    const bool running = other.wait_for([](const View& v) { return v.playing; }, 5);
    sleep_secs(kUnderPanic);
    const uint64_t under_panic = capture->note_ons() - at_panic;
    const bool held = engineer.view().panic && other.view().panic;
    if (!running || !held) {
      log(fmt::format("probe check skipped: {}", !running ? fmt::format("the Play did not run the transport ({})", played)
                                                          : std::string("panic changed meanwhile")));
    } else {
      ++checks_[3];
      log(fmt::format("check: panic is on with the transport running, no note-on reaches the MIDI input ({} came)",
                      under_panic));
      if (under_panic > 0)
        add_break(3, Symptom::MidiDuringPanic,
                  fmt::format("{} MIDI note-on(s) reached the capture in {:.1f} s while every screen showed panic on, "
                              "after a Play from another screen ({}) of '{}'",
                              under_panic, kUnderPanic, by_rest ? "REST" : "WebSocket", song->name));
      // ClearPanic: the notes follow the running transport again.
      engineer.send(R"({"type":"ClearPanic"})");
      if (engineer.wait_for([](const View& v) { return !v.panic; }, 5)) {
        const uint64_t at_clear = capture->note_ons();
        sleep_secs(kHeard);
        if (other.view().playing && !engineer.view().panic) {
          ++checks_[3];
          log("check: after ClearPanic the song's notes reach the MIDI input again");
          if (capture->note_ons() == at_clear)
            add_break(3, Symptom::MidiSilentAfterClearPanic,
                      fmt::format("no MIDI note-on reached the capture in {:.1f} s after ClearPanic, while '{}' played",
                                  kHeard, song->name));
        }
      }
    }
  }
  if (engineer.view().panic) {
    engineer.send(R"({"type":"ClearPanic"})");
    engineer.wait_for([](const View& v) { return !v.panic; }, 5);
  }
  stop_and_end_take(engineer, 0.3);
}

}  // namespace nusk_soak
