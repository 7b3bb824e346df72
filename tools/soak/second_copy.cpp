// A second copy of the program started beside the first, with the same data folder and JACK
// server, as a second click on the launcher does (invariant 7): it ends by itself with a failure
// status before it opens a device, so no JACK client of it appears and the first copy's clients
// and ports stay as they were; and Panic on the first still silences every output (invariant 3).
#include <sys/wait.h>

#include <fmt/format.h>

#include <algorithm>

#include "jack_server.hpp"
#include "soak/soak.hpp"

namespace nusk_soak {

namespace {

constexpr double kSecondCopyBound = 20;  // a sanitized start on a loaded machine takes a few seconds

}  // namespace

void Run::probe_second_copy() {
  const auto ports = [&] {
    std::vector<std::string> p = capture ? capture->program_ports() : std::vector<std::string>{};
    std::sort(p.begin(), p.end());
    return p;
  };
  const std::vector<std::string> before = ports();
  const bool connected_before = capture && capture->program_connected();
  Program second;
  const fs::path output = opt.workdir / fmt::format("nusk_kivo-second-{}.log", ++second_copies_);
  log(fmt::format("probe: a second copy of the program started beside the first (same data folder and JACK server), "
                  "its output in {}",
                  output.string()));
  if (!second.start(opt.kivo, home, output, jack_ ? jack_->name() : std::string(), program_env())) {
    log("probe skipped: the second copy could not be run");
    return;
  }
  // Until it ends (or the bound): every port of the program's clients on the server.
  std::vector<std::string> appeared;
  std::optional<int> status;
  const auto started = Clock::now();
  while (Clock::now() - started < std::chrono::milliseconds(static_cast<int64_t>(kSecondCopyBound * 1000))) {
    if ((status = second.wait_exit(0.1))) break;
    for (const auto& p : ports())
      if (!std::binary_search(before.begin(), before.end(), p) &&
          std::find(appeared.begin(), appeared.end(), p) == appeared.end())
        appeared.push_back(p);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  log(status ? fmt::format("the second copy ended after {:.1f} s with {}", secs, wait_status_text(*status))
             : fmt::format("the second copy still runs after {:.0f} s", secs));
  ++checks_[7];
  if (!status)
    add_break(7, Symptom::SecondCopyKept,
              fmt::format("a second copy of the program started beside the first still runs after {:.0f} s; the end "
                          "of its output:\n{}",
                          kSecondCopyBound, second.log_tail(8)));
  else if (!WIFEXITED(*status) || WEXITSTATUS(*status) == 0)
    add_break(7, Symptom::SecondCopyKept,
              fmt::format("a second copy of the program ended with {}, not with a failure status",
                          wait_status_text(*status)));
  if (capture) {
    ++checks_[7];
    // The copies' clients bear the same names. A port that outlives the second copy's end is the
    // first copy's (a MIDI output that a Play sent just before the probe opened meanwhile): the
    // server drops a client as soon as its process has ended.
    std::vector<std::string> of_second = appeared;
    for (int i = 0; status && i < 10; ++i) {
      const auto now = ports();
      const auto still_there = [&](const std::string& p) { return std::binary_search(now.begin(), now.end(), p); };
      if (std::none_of(of_second.begin(), of_second.end(), still_there)) break;
      if (i < 9) {
        sleep_secs(0.2);
        continue;
      }
      std::erase_if(of_second, still_there);
    }
    if (!of_second.empty())
      add_break(7, Symptom::SecondCopyOpenedDevice,
                fmt::format("a second copy of the program opened a JACK client: {} port(s) appeared, first {}",
                            of_second.size(), of_second[0]));
    // The first copy's own, as before (what appeared meanwhile, either copy's, left aside).
    std::vector<std::string> after = ports();
    std::erase_if(after, [&](const std::string& p) {
      return std::find(appeared.begin(), appeared.end(), p) != appeared.end();
    });
    if (after != before || (connected_before && !capture->program_connected()))
      add_break(7, Symptom::SecondCopyOpenedDevice,
                fmt::format("the first copy's JACK ports changed while a second copy ran ({} before, {} after{})",
                            before.size(), after.size(),
                            connected_before && !capture->program_connected() ? ", no longer all connected" : ""));
  }
  // Panic on the first, with Play: every output silent (the second's, if it still runs, too).
  WsClient ws(WsOptions{});
  if (ws.wait_connected() && ws.wait_for([](const View& v) { return v.mix.has_value(); }, 5)) {
    ws.send(R"({"type":"Panic"})");
    const bool panic = ws.wait_for([](const View& v) { return v.panic; }, 5);
    const auto play = rest("probe", request("POST", "/api/transport", R"({"action":"play"})"), 5);
    sleep_secs(1.0);
    const auto from = Clock::now();
    sleep_secs(0.8);
    if (!panic || !ws.view().panic)
      log("probe check skipped: panic did not hold on screen");
    else
      check_silence_in_panic(from, Clock::now(), fmt::format("with a second copy started beside it (Play {})", play.status));
    ws.send(R"({"type":"ClearPanic"})");
    ws.wait_for([](const View& v) { return !v.panic; }, 5);
    rest("probe", request("POST", "/api/transport", R"({"action":"stop"})"), 10);
  }
  // A copy that did not end is ended without a chance to write anything; the server drops its
  // client once it notices.
  second.kill9();
  for (int i = 0; i < 50 && !appeared.empty(); ++i) {
    const auto now = ports();
    std::erase_if(appeared, [&](const std::string& p) { return !std::binary_search(now.begin(), now.end(), p); });
    if (!appeared.empty()) sleep_secs(0.2);
  }
}

}  // namespace nusk_soak
