// nusk_kivo: refuses arguments, sets up logging, takes the data folder (or ends when another copy
// runs), then hands the main thread to the desktop shell.
#include <malloc.h>

#include <cstdio>
#include <string_view>

#include "app/startup.hpp"
#include "platform/shell/headless.hpp"
#ifdef NUSK_HAVE_GTK
#include "platform/shell/gtk/gtk_shell.hpp"
#endif

int main(int argc, char** argv) {
  // The program takes no arguments: it is set up through its screens and ~/NUSK. Anything given is
  // refused before a file, a device or the port is opened, so a mistyped option never starts a show.
  if (argc > 1) {
    const std::string_view first = argv[1];
    const bool help = argc == 2 && (first == "--help" || first == "-h");
    std::fputs("nusk_kivo takes no arguments; README.md says how to run and use it\n", help ? stdout : stderr);
    return help ? 0 : 2;
  }
  // Decoded sample buffers (tens of MB each) go back to the system as soon as the decode cache
  // lets go of them. Left to itself the allocator raises its mapping threshold after such a free,
  // and later buffers come from heap arenas it never returns, so memory would grow past the
  // cache's budget. Set before any thread starts: a fixed threshold holds for every arena.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  auto logging = nusk_kivo_lib::start_logging();
  if (!logging.ok()) {
    std::fprintf(stderr, "nusk_kivo: %s\n", logging.error().to_string().c_str());
    return 101;
  }
  if (!nusk_kivo_lib::take_data_folder()) return nusk_kivo_lib::kDataFolderInUseStatus;
#ifdef NUSK_HAVE_GTK
  nusk_kivo_lib::end_process(nusk_kivo_lib::run(nusk_platform::shell::gtk::desktop_or_headless()));
#else
  nusk_kivo_lib::end_process(nusk_kivo_lib::run(nusk_platform::shell::headless_backend()));
#endif
}
