/*
 * Answers the pages' desktop commands through the Resolver each call carries. The two queries copy
 * the resolver and their source into a spawned task, so true may be returned before the answer
 * exists; close_splashscreen makes its window requests and resolves at once. An unknown name
 * touches nothing and returns false.
 */
#include "platform/shell/desktop_commands.hpp"

#include "core/log.hpp"

namespace nusk_platform::shell {

Value audio_device_value(uint32_t id, std::string name, uint32_t input_channels,
                         uint32_t output_channels) {
  Value v = Value::object();
  auto& o = v.as_object();
  o.push_back({"id", Value::u64(id)});
  o.push_back({"input_channels", Value::u64(input_channels)});
  o.push_back({"name", Value::string(std::move(name))});
  o.push_back({"output_channels", Value::u64(output_channels)});
  return v;
}

namespace {

void answer(const Resolver& r, Result<Value> v) {
  if (v) r.resolve(std::move(*v));
  else r.reject(v.error().message);
}

}  // namespace

bool dispatch_desktop_command(const AppHandle& app, Invoke& call,
                              const DesktopCommandSources& sources) {
  const std::string& name = call.cmd;
  if (name == "get_mixer_state") {
    Resolver r = call.resolver;
    // Copied by value, since the task may outlive `call` and `sources`.
    auto source = sources.mixer_state;
    app.spawn([app, r, source] {
      // An unset source and one that returns nothing end in the same rejection.
      std::optional<Result<Value>> v;
      if (source) v = source(app);
      if (!v) return r.reject(state_not_managed_text("state", "get_mixer_state"));
      answer(r, std::move(*v));
    });
    return true;
  }
  if (name == "close_splashscreen") {
    nusk_core::log(nusk_core::LogLevel::Info, "nusk_kivo_lib",
                   "close_splashscreen command called by frontend");
    // The splash may already be gone and both results are dropped, so repeating the command still
    // resolves.
    if (auto splash = app.get_window("splashscreen")) (void)splash->close();
    if (auto main = app.get_window("main")) (void)main->show();
    call.resolver.resolve(Value());
    return true;
  }
  if (name == "list_audio_devices") {
    Resolver r = call.resolver;
    auto source = sources.audio_devices;
    app.spawn([r, source] {
      // Without a source the page gets an empty list, whereas get_mixer_state rejects.
      if (!source) return r.resolve(Value::array());
      answer(r, source());
    });
    return true;
  }
  return false;
}

CommandHandler desktop_command_handler(DesktopCommandSources sources) {
  return [sources = std::move(sources)](const AppHandle& app, Invoke& call) {
    return dispatch_desktop_command(app, call, sources);
  };
}

}  // namespace nusk_platform::shell
