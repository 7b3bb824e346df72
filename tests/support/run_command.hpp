#pragma once
// Runs a shell command as a reviewer would and returns what it printed on standard output.
#include <cstdio>
#include <string>

namespace nusk_test {

// `status` receives pclose's wait status (-1 when the command could not be started).
inline std::string run_command(const std::string& command, int& status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  return out;
}

}  // namespace nusk_test
