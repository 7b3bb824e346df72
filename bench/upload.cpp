// Uploads a backing track through the real HTTP server on loopback with curl, and compares the time
// with copying the same file into the same folder with `cp` followed by `sync`: the upload's floor
// is writing the file to disk, which the copy pays as well. Two sizes: 256 MiB, and just under
// 500 MiB (the audio route's whole-body limit). The content is pseudo-random, like compressed or
// dithered audio, so the multipart reader meets line breaks and dashes as it would in real files.
// The server runs in this process; curl and cp are child processes.
//
// Counters: "MiB_per_s" (file bytes over the upload's wall time, the temporary file's flush to
// disk included), "cp_sync_s" and "upload_s" (the times, summed over the iterations), "ratio"
// (upload time over cp + sync time), "peak_rss_MiB" (VmHWM after the uploads) and
// "rss_before_MiB" (VmRSS before them).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "../tests/show/state_test_support.hpp"
#include "../tests/support/run_command.hpp"
#include "core/paths.hpp"
#include "server/api/upload_routes.hpp"
#include "server/http/server.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr uint64_t kMiB = 1024 * 1024;

// A field of /proc/self/status in MiB ("VmHWM", "VmRSS").
double status_mib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    const size_t digits = line.find_first_of("0123456789");
    uint64_t kib = 0;
    if (digits != std::string::npos) std::from_chars(line.data() + digits, line.data() + line.size(), kib);
    return static_cast<double>(kib) / 1024.0;
  }
  return 0;
}

// A file of `bytes` pseudo-random bytes starting with "RIFF".
void write_source(const fs::path& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(kMiB / 8);
  uint64_t x = 0x9e3779b97f4a7c15ull;
  uint64_t left = bytes;
  bool first = true;
  while (left > 0) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    if (first) std::memcpy(block.data(), "RIFF", 4);
    first = false;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kMiB));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

// Runs a shell command and returns its wall time in seconds and its standard output.
std::pair<double, std::string> timed(const std::string& cmd) {
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  std::string out = nusk_test::run_command(cmd, status);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), out};
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

void BM_UploadAudio(benchmark::State& state) {
  const uint64_t file_bytes = static_cast<uint64_t>(state.range(0));
  std::string tmpl = (fs::temp_directory_path() / "nusk-bench-upload-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  const fs::path source = home / "backing.wav";
  write_source(source, file_bytes);
  // Where the upload lands (the active song, "My Song"); the copy goes beside it.
  nusk_test::store_active_song("My Song");
  const fs::path folder = nusk_core::paths::song_dir("My Song") / "backtracks";
  const fs::path copy = folder / "cp-copy.wav";
  (void)timed("sync");

  auto rig = nusk_test::make_state();
  auto router = std::make_shared<nusk_ws_server::http::Router>();
  nusk_ws_server::api::bind_upload_routes(*router, rig.state);
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  nusk_ws_server::http::Server server(ioc.get_executor(), router, nullptr);
  if (!server.listen("127.0.0.1", 0).ok()) {
    state.SkipWithError("listen failed");
    return;
  }
  server.start();
  std::thread t1([&] { ioc.run(); });
  std::thread t2([&] { ioc.run(); });

  const std::string upload = "curl -s -o /dev/null -w '%{http_code}' -F 'file=@" + source.string() +
                             "' 'http://127.0.0.1:" + std::to_string(server.port()) +
                             "/api/audio/upload?overwrite=true'";
  const std::string cp_sync = "cp " + quoted(source) + " " + quoted(copy) + " && sync";
  const double rss_before = status_mib("VmRSS");
  double upload_s = 0;
  double cp_s = 0;
  for (auto _ : state) {
    cp_s += timed(cp_sync).first;
    fs::remove(copy);
    (void)timed("sync");
    auto [seconds, code] = timed(upload);
    upload_s += seconds;
    if (code != "200") state.SkipWithError(("upload answered " + code).c_str());
  }
  const double mib = static_cast<double>(file_bytes) / static_cast<double>(kMiB) * static_cast<double>(state.iterations());
  state.counters["MiB_per_s"] = upload_s > 0 ? mib / upload_s : 0;
  state.counters["upload_s"] = upload_s;
  state.counters["cp_sync_s"] = cp_s;
  state.counters["ratio"] = cp_s > 0 ? upload_s / cp_s : 0;
  state.counters["peak_rss_MiB"] = status_mib("VmHWM");
  state.counters["rss_before_MiB"] = rss_before;

  server.stop();
  work.reset();
  ioc.stop();
  t1.join();
  t2.join();
  std::error_code ec;
  fs::remove_all(home, ec);
}

BENCHMARK(BM_UploadAudio)
    ->Arg(256 * kMiB)
    ->Arg(500 * kMiB - 4096)  // room for the multipart framing under the 500 MiB limit
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
