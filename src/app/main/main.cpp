// nusk_kivo: sets up logging, then hands the main thread to the desktop shell.
#include <cstdio>

#include "app/startup.hpp"
#include "platform/shell/headless.hpp"
#ifdef NUSK_HAVE_GTK
#include "platform/shell/gtk/gtk_shell.hpp"
#endif

int main() {
  auto logging = nusk_kivo_lib::start_logging();
  if (!logging.ok()) {
    std::fprintf(stderr, "nusk_kivo: %s\n", logging.error().to_string().c_str());
    return 101;
  }
#ifdef NUSK_HAVE_GTK
  nusk_kivo_lib::end_process(nusk_kivo_lib::run(nusk_platform::shell::gtk::desktop_or_headless()));
#else
  nusk_kivo_lib::end_process(nusk_kivo_lib::run(nusk_platform::shell::headless_backend()));
#endif
}
