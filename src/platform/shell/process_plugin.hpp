#pragma once
// The process plugin: "plugin:process|restart" starts the program afresh in place of this process.
#include <functional>

#include "platform/shell/shell.hpp"

namespace nusk_platform::shell {

// Replaces this process with a new start of the same program and arguments; returns only when
// that fails (the error is logged).
void restart_process();

// The plugin; `restart` runs on the event loop after the page's call has been answered.
Plugin process_plugin(std::function<void()> restart = restart_process);

}  // namespace nusk_platform::shell
