// A JACK stall while the screens ask what a settings page asks and press Play (invariant 7), run
// with the devices paused: the server stops (SIGSTOP) under a playing song while device and MIDI
// port listings go out every 0.3 s and a Play comes soon after. Whatever is asked meanwhile, the
// loss of the device reaches every screen within 4 s of the stall (its 3 s without a cycle, and a
// second); a switch to the virtual device posted then takes effect at once and plays. Once the
// server runs again, the settings as they were bring the engine back onto it.
#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/json/json.hpp"
#include "core/types.hpp"
#include "jack_server.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

constexpr double kLossBound = 4.0;    // from the stall to the loss on the screens
constexpr double kSwitchBound = 2.0;  // a settings post that switches to the virtual device
constexpr double kPlayingBound = 2.0;  // from the Play's answer to a position that moves
constexpr double kAskEvery = 0.3;

// The device the program lists as `name`, from GET /api/devices; nothing when not listed.
std::optional<uint32_t> listed_device(const HttpResult& devices, const std::string& name) {
  using Kind = nusk_core::json::Value::Kind;
  auto list = nusk_core::json::parse_value(devices.body);
  if (devices.status != 200 || !list.ok() || list->kind() != Kind::Array) return std::nullopt;
  for (const auto& d : list->as_array()) {
    const auto* id = d.find("id");
    const auto* n = d.find("name");
    if (id && n && id->kind() == Kind::U64 && n->kind() == Kind::String && n->as_string() == name)
      return static_cast<uint32_t>(id->as_u64());
  }
  return std::nullopt;
}

}  // namespace

void Run::probe_stall_with_listings() {
  if (!jack_) return;
  WsClient ws(WsOptions{});
  if (!ws.wait_connected() || !ws.wait_for([](const View& v) { return v.mix.has_value(); }, 5)) return;
  stop_and_end_take(ws, 0.3);
  if (!audio_on_jack()) {
    log("probe: no engine on the JACK server, no stall to judge");
    return;
  }
  const auto virtual_device = listed_device(rest("probe", request("GET", "/api/devices"), 10), "NUSK Virtual Device");
  auto got = rest("probe", request("GET", "/api/config"), 10);
  auto running = nusk_core::json::parse<nusk_core::types::ServerConfig>(got.body);
  if (!virtual_device || got.status != 200 || !running.ok()) return;
  rest("probe", request("POST", "/api/transport", R"({"action":"play"})"), 5);
  if (!ws.wait_for([](const View& v) { return v.playing; }, 5)) return;
  const size_t errors_before = ws.view().errors.size();

  const size_t span_index = begin_span("stall");
  log("probe: SIGSTOP jackd while the screens list the devices and press Play");
  jack_->pause();
  const auto stalled = Clock::now();
  const auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  std::atomic<bool> asking{true};
  std::thread asker([&] {
    for (int n = 0; asking.load(); ++n) {
      rest("probe", request("GET", n % 2 == 0 ? "/api/devices" : "/api/midi/ports"), 10);
      if (n == 1) rest("probe", request("POST", "/api/transport", R"({"action":"play"})"), 10);
      sleep_secs(kAskEvery);
    }
  });
  const auto lost = [&](const View& v) {
    for (size_t i = errors_before; i < v.errors.size(); ++i)
      if (v.errors[i].starts_with("Audio device lost")) return true;
    return false;
  };
  const bool told = ws.wait_for(lost, 10);
  const double told_secs = since(stalled);
  log(told ? fmt::format("probe: the loss told {:.2f} s into the stall", told_secs)
           : std::string("probe: the loss not told within 10 s of the stall"));
  ++checks_[7];
  if (!told || told_secs > kLossBound)
    add_break(7, Symptom::LossToldLate,
              told ? fmt::format("the loss of a stalled JACK server was told {:.2f} s into the stall, with device "
                                 "listings and a Play meanwhile",
                                 told_secs)
                   : std::string("the loss of a stalled JACK server was never told, with device listings and a Play "
                                 "meanwhile"));

  // The switch to the virtual device, still in the stall.
  auto on_virtual = *running;
  on_virtual.stream_config.input_device_id = on_virtual.stream_config.output_device_id = *virtual_device;
  const auto switched = rest("probe", request("POST", "/api/config", nusk_core::json::to_string(on_virtual)), 30);
  const auto played = rest("probe", request("POST", "/api/transport", R"({"action":"play"})"), 10);
  const auto play_answered = Clock::now();
  const double first = ws.view().position;
  const bool moving = played.status == 200 && ws.wait_for([&](const View& v) { return v.playing && v.position > first + 0.2; },
                                                          kPlayingBound);
  log(fmt::format("probe: the switch to the virtual device answered {} in {:.2f} s, its Play {} in {:.2f} s, the "
                  "position {} {:.2f} s later",
                  switched.status, switched.secs, played.status, played.secs, moving ? "moving" : "still",
                  since(play_answered)));
  ++checks_[7];
  if (switched.status != 200 || switched.secs > kSwitchBound || !moving)
    add_break(7, Symptom::SwitchHeldUpByStall,
              fmt::format("a switch to the virtual device during a JACK stall: the settings post answered {} in "
                          "{:.2f} s, its Play {}, the position {}",
                          switched.status, switched.secs, played.status, moving ? "moving" : "not moving"));
  asking.store(false);
  asker.join();
  jack_->resume();
  log("probe: SIGCONT jackd");
  end_span(span_index);
  rest("probe", request("POST", "/api/transport", R"({"action":"stop"})"), 10);

  // The settings as they were, once the server that runs again has answered the opening it held up
  // (a post a moment after the stall finds it not answering yet).
  HttpResult restored;
  for (int attempt = 0; attempt < 5 && restored.status != 200; ++attempt) {
    sleep_secs(1);
    auto now = rest("probe", request("GET", "/api/config"), 10);
    auto back = nusk_core::json::parse<nusk_core::types::ServerConfig>(now.body);
    if (now.status != 200 || !back.ok()) continue;
    back->stream_config.input_device_id = running->stream_config.input_device_id;
    back->stream_config.output_device_id = running->stream_config.output_device_id;
    restored = rest("probe", request("POST", "/api/config", nusk_core::json::to_string(*back)), 30);
  }
  if (restored.status != 200 || !capture) return;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline && !capture->program_connected()) sleep_secs(0.1);
  if (!capture->program_connected())
    add_break(2, Symptom::StandInKeptAfterServerReturned,
              "POST /api/config back to the JACK device answered 200 after a stall, and the program has no ports on it");
}

}  // namespace nusk_soak
