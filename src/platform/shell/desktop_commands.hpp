#pragma once
// The desktop commands the pages call by name: get_mixer_state, list_audio_devices and
// close_splashscreen. Where the mix and the device list come from is injected, so the shell
// depends on neither the server nor the engine.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/shell/shell.hpp"

namespace nusk_platform::shell {

struct DesktopCommandSources {
  // The mix as its JSON value, read from the state registered with the shell; nothing while that
  // state is not registered yet. Runs on a task off the event loop.
  std::function<std::optional<Result<Value>>(const AppHandle&)> mixer_state;
  // The device list as its JSON array (see audio_device_value). Runs on a task off the event loop.
  std::function<Result<Value>()> audio_devices;
};

// A mixer-state source over the registered state of type `State`: `read` takes the state's read
// lock, builds the value (core's audio_types::to_value) and releases the lock.
template <class State>
std::function<std::optional<Result<Value>>(const AppHandle&)> mixer_state_from(
    std::function<Result<Value>(const State&)> read) {
  return [read = std::move(read)](const AppHandle& app) -> std::optional<Result<Value>> {
    std::shared_ptr<State> s = app.state().template try_get<State>();
    if (!s) return std::nullopt;
    return read(*s);
  };
}

// One device of list_audio_devices: {"id", "input_channels", "name", "output_channels"}.
Value audio_device_value(uint32_t id, std::string name, uint32_t input_channels,
                         uint32_t output_channels);

// The desktop-command handler: true for the three names (the call is answered exactly once),
// false for any other (the shell then refuses it with "Command {} not found").
bool dispatch_desktop_command(const AppHandle& app, Invoke& call,
                              const DesktopCommandSources& sources);

// dispatch_desktop_command bound to its sources, for Builder::invoke_handler.
CommandHandler desktop_command_handler(DesktopCommandSources sources);

}  // namespace nusk_platform::shell
