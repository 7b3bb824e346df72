// Uploads a file of just under 500 MiB (the audio route's whole-body limit) through the real HTTP
// server on loopback with curl, and reports the throughput and the process's peak resident memory
// (the server runs in this process; curl is a child process and is not counted).
//
// Counters: "MiB_per_s" (file bytes over wall time, the temporary file's flush to disk included),
// "peak_rss_MiB" (VmHWM after the upload) and "rss_before_MiB" (VmRSS before it).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "../tests/server/state_test_support.hpp"
#include "ws_server/api/upload_routes.hpp"
#include "ws_server/http/server.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr uint64_t kFileBytes = 524288000 - 4096;  // room for the multipart framing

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

void BM_UploadAudio500MiB(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "nusk-bench-upload-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  const fs::path source = home / "backing.wav";
  {
    std::ofstream out(source, std::ios::binary);
    std::string block(1 << 20, '\x5a');
    block.replace(0, 4, "RIFF");
    uint64_t left = kFileBytes;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      block.replace(0, 4, "\x5a\x5a\x5a\x5a");
      left -= n;
    }
  }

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

  const std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -F 'file=@" + source.string() +
                          "' 'http://127.0.0.1:" + std::to_string(server.port()) +
                          "/api/audio/upload?overwrite=true'";
  const double rss_before = status_mib("VmRSS");
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    FILE* p = ::popen(cmd.c_str(), "r");
    char code[8] = {};
    if (p) {
      (void)!fgets(code, sizeof code, p);
      ::pclose(p);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (std::string(code) != "200") state.SkipWithError(("upload answered " + std::string(code)).c_str());
  }
  const double mib = static_cast<double>(kFileBytes) / (1024.0 * 1024.0) * static_cast<double>(state.iterations());
  state.counters["MiB_per_s"] = seconds > 0 ? mib / seconds : 0;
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

BENCHMARK(BM_UploadAudio500MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
