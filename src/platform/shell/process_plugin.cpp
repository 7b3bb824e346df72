/*
 * Restarts the program by reading this process's own command line back and running the same
 * executable in its place, and offers that to pages as a plugin call whose work is posted to the
 * event loop.
 */
#include "platform/shell/process_plugin.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "core/log.hpp"

namespace nusk_platform::shell {

void restart_process() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  // The arguments are separated by NUL bytes, so "app\0\0-v\0" gives "app", "" and "-v"; an empty
  // argument keeps its place.
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    args.emplace_back(cmdline, start, end - start);
    start = end + 1;
  }
  std::vector<char*> argv;
  // Pointers are taken only once args is complete, because a growing vector would move its
  // strings.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  nusk_core::logf(nusk_core::LogLevel::Error, "nusk_platform::shell", "Failed to restart: {}",
                  std::strerror(errno));
}

Plugin process_plugin(std::function<void()> restart) {
  return Plugin{"process", [restart = std::move(restart)](const AppHandle& app, Invoke& call) {
                  if (call.cmd != "plugin:process|restart") return false;
                  call.resolver.resolve(Value());
                  app.post(restart);
                  return true;
                }};
}

}  // namespace nusk_platform::shell
