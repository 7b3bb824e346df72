// nusk-soak: a show soak of the real program.
//
//   nusk-soak [--seconds S | --minutes M] [--seed N] [--devices K] [--access on|off] [--kivo PATH]
//             [--dir FOLDER] [--ctest]
//
// Starts a JACK dummy server of its own ("nusk-soak-<pid>", 48 kHz, 1024-frame periods), a library
// of generated songs in a fresh data folder, and nusk_kivo on both; runs K simulated devices (the
// engineer on loopback and phones with scopes) for the given time while faults are injected; checks
// the invariants a band relies on, prints one line per operation and fault, and ends with the table
// of invariants. Exit status 0 when every invariant held or broke only as a known fault names,
// 1 otherwise; with --ctest 77 when jackd cannot start (a failure under CI=true).
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <iostream>

#include "soak/soak.hpp"

namespace {

int usage() {
  std::cerr << "usage: nusk-soak [--seconds S | --minutes M] [--seed N] [--devices K] [--access on|off] "
               "[--kivo PATH] [--dir FOLDER] [--ctest]\n";
  return 2;
}

template <class T>
bool number(const char* s, T& out) {
  const auto r = std::from_chars(s, s + std::strlen(s), out);
  return r.ec == std::errc() && *r.ptr == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  nusk_soak::Options o;
  for (int i = 0; i < argc; ++i) o.command += (i ? " " : "") + std::string(argv[i]);
  // The program beside this tool in the build tree, unless told otherwise.
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) > 0)
    o.kivo = nusk_soak::fs::path(self).parent_path().parent_path() / "src" / "app" / "nusk_kivo";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ctest") {
      o.ctest = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--seconds") {
      if (!number(v, o.seconds) || o.seconds <= 0) return usage();
    } else if (a == "--minutes") {
      double m = 0;
      if (!number(v, m) || m <= 0) return usage();
      o.seconds = m * 60;
    } else if (a == "--seed") {
      if (!number(v, o.seed)) return usage();
    } else if (a == "--devices") {
      if (!number(v, o.devices) || o.devices < 1 || o.devices > 16) return usage();
    } else if (a == "--access") {
      if (std::strcmp(v, "on") != 0 && std::strcmp(v, "off") != 0) return usage();
      o.access = std::strcmp(v, "on") == 0;
    } else if (a == "--kivo") {
      o.kivo = v;
    } else if (a == "--dir") {
      o.workdir = v;
    } else {
      return usage();
    }
  }
  if (o.workdir.empty())
    o.workdir = nusk_soak::fs::temp_directory_path() / ("nusk-soak-" + std::to_string(o.seed) + "-" + std::to_string(::getpid()));
  if (!nusk_soak::fs::exists(o.kivo)) {
    std::cerr << "nusk-soak: the program is not at " << o.kivo << " (--kivo PATH)\n";
    return 2;
  }
  nusk_soak::Run run(o);
  return run.execute();
}
