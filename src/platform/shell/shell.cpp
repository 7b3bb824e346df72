/*
 * Carries calls from pages to native handlers and messages from native code back to pages as
 * script. A call passes the origin check, the access check, then the registered plugins and
 * built-in commands or the application's command handler, and its Resolver takes the answer back.
 * AppHandle forwards to the Runtime and its Backend, so the backend must be set before a handle is
 * used for windows or posting. Builder gathers the registrations, build() wires runtime, backend
 * and menu in that order, and App::run() calls the set-up hook before the loop.
 */
#include "platform/shell/shell.hpp"

#include <thread>

#include <fmt/core.h>

#include "core/json/json.hpp"
#include "core/log.hpp"
#include "platform/shell/acl.hpp"

namespace nusk_platform::shell {

namespace {
constexpr std::string_view kTarget = "nusk_platform::shell";
}

// JSON encoding supplies the quotes and escapes: the text a"b becomes setStatus("a\"b").
std::string set_status_script(std::string_view text) {
  return "setStatus(" + nusk_core::json::to_string(Value::string(std::string(text))) + ")";
}

std::string state_not_managed_text(std::string_view arg, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`; it is registered once start-up completes",
      arg, command);
}

// ---- Resolver ------------------------------------------------------------------------------

struct Resolver::State {
  std::mutex mu;
  bool done = false;
  Sink sink;
  // Runs when the last copy of the Resolver goes, since the copies share one State. No other owner
  // is left by then, so the mutex is not needed.
  ~State() {
    if (!done && sink) sink(false, Value::string("The command was dropped without an answer"));
  }
};

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Resolver::finish(bool ok, Value value) const {
  if (!state_) return;
  // The sink is copied under the lock but called after it is released, so a sink that calls
  // answered() does not deadlock. Setting done first makes a second answer, even from another
  // thread, return early.
  Sink sink;
  {
    std::lock_guard lk(state_->mu);
    if (state_->done) return;
    state_->done = true;
    sink = state_->sink;
  }
  if (sink) sink(ok, std::move(value));
}

void Resolver::resolve(Value value) const { finish(true, std::move(value)); }
void Resolver::reject(Value value) const { finish(false, std::move(value)); }

bool Resolver::answered() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->done;
}

// ---- AppHandle -----------------------------------------------------------------------------

std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  return rt_->backend().window(label);
}
std::vector<std::string> AppHandle::window_labels() const { return rt_->backend().window_labels(); }

// One failing window does not stop the others: each is tried, and the last error is what the
// caller gets. A window that closes between the listing and the lookup is skipped without an
// error.
Status AppHandle::emit(std::string_view event, const Value& payload) const {
  Value msg = Value::object();
  msg.as_object().push_back({"event", Value::string(std::string(event))});
  msg.as_object().push_back({"payload", payload});
  std::string script = Runtime::dispatch_script(msg);
  Status result;
  for (const auto& label : window_labels()) {
    if (auto w = get_window(label)) {
      if (auto st = w->eval(script); !st) result = st;
    }
  }
  return result;
}

Status AppHandle::send_channel(std::string_view window_label, uint64_t channel,
                               const Value& payload) const {
  auto w = get_window(window_label);
  // Unlike emit(), which skips a missing window, a message meant for one window reports that it is
  // gone.
  if (!w) return Error(fmt::format("window `{}` not found", window_label));
  Value msg = Value::object();
  msg.as_object().push_back({"channel", Value::u64(channel)});
  msg.as_object().push_back({"payload", payload});
  return w->eval(Runtime::dispatch_script(msg));
}

StateManager& AppHandle::state() const { return rt_->state(); }
const AppContext& AppHandle::context() const { return rt_->context(); }
void AppHandle::post(std::function<void()> task) const { rt_->backend().post(std::move(task)); }
void AppHandle::spawn(std::function<void()> task) const { rt_->spawn(std::move(task)); }
void AppHandle::exit(int code) const { rt_->backend().quit(code); }

// ---- Runtime -------------------------------------------------------------------------------

Runtime::Runtime(AppContext ctx, Registrations regs) : ctx_(std::move(ctx)), regs_(std::move(regs)) {}

std::string Runtime::dispatch_script(const Value& message) {
  // The message goes in as a JSON literal: outside text is never pasted into script unencoded.
  return "window.__nuskBridge && window.__nuskBridge.dispatch(" +
         nusk_core::json::to_string(message) + ")";
}

void Runtime::spawn(std::function<void()> task) {
  // A registered spawner takes over completely; the thread below is only the fallback. If that
  // thread cannot be started, the task is dropped and the failure is logged, as the caller gets no
  // result.
  if (regs_.spawner) return regs_.spawner(std::move(task));
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::exception& e) {
    nusk_core::logf(nusk_core::LogLevel::Error, kTarget, "Failed to start a task: {}", e.what());
  }
}

namespace {

const Value* arg(const Invoke& call, std::string_view key) {
  return call.args.kind() == Value::Kind::Object ? call.args.find(key) : nullptr;
}

}  // namespace

void Runtime::handle_call(Invoke call) {
  // Only pages served from the app scheme reach native code.
  if (!is_local_origin(call.origin)) {
    call.resolver.reject(fmt::format("Command {} not allowed by ACL", call.cmd));
    return;
  }
  // The access check comes before plugin lookup, so no handler, registered or built in, sees a
  // refused call.
  AccessDecision access =
      check_access(call.cmd, call.window_label, call.webview_label, call.origin);
  if (!access.allowed) {
    call.resolver.reject(access.refusal);
    return;
  }
  AppHandle app = handle();
  constexpr std::string_view prefix = "plugin:";
  if (call.cmd.starts_with(prefix)) {
    std::string_view rest = std::string_view(call.cmd).substr(prefix.size());
    // For "plugin:event|listen" rest is "event|listen" and bar is 5, giving plugin "event" and
    // command "listen". Without a bar the whole rest is the plugin name and the command is empty.
    // Both views point into call.cmd.
    size_t bar = rest.find('|');
    std::string_view plugin = rest.substr(0, bar);
    std::string_view command = bar == std::string_view::npos ? "" : rest.substr(bar + 1);
    // Registered plugins are asked in registration order and before the built-in ones. One that
    // returns false passes the call on, so it must leave the call unanswered.
    for (auto& p : regs_.plugins) {
      if (p.name == plugin && p.handle && p.handle(app, call)) return;
    }
    // The shell's own plugins: the commands the pages use get bodies, other granted commands a
    // clear refusal.
    if (plugin == "event") {
      if (command == "listen") {
        // Ids start at 1, and the atomic counter keeps them distinct when calls overlap. No
        // listener is recorded here, because emit() sends to every window; that is why unlisten
        // has nothing to remove.
        call.resolver.resolve(Value::u64(next_listener_++));
        return;
      }
      if (command == "unlisten") {
        call.resolver.resolve(Value());
        return;
      }
      if (command == "emit" || command == "emit_to") {
        const Value* ev = arg(call, "event");
        if (!ev || ev->kind() != Value::Kind::String) {
          call.resolver.reject("invalid args `event` for command `" + std::string(command) +
                               "`: expected a string");
          return;
        }
        // The payload is optional: when it is missing, a default Value is sent in its place.
        const Value* payload = arg(call, "payload");
        Status st = app.emit(ev->as_string(), payload ? *payload : Value());
        if (st) call.resolver.resolve(Value());
        else call.resolver.reject(st.error().message);
        return;
      }
    } else if (plugin == "window" && command == "title") {
      // The title comes from the window's configuration, not from the live window; an unknown
      // label gives an empty string.
      const WindowConfig* w = ctx_.window(call.window_label);
      call.resolver.resolve(Value::string(w ? w->title : std::string()));
      return;
    } else if (plugin == "app") {
      if (command == "name") return call.resolver.resolve(Value::string(ctx_.product_name));
      if (command == "version" || command == "shell_version")
        return call.resolver.resolve(Value::string(ctx_.version));
      if (command == "identifier") return call.resolver.resolve(Value::string(ctx_.identifier));
    }
    call.resolver.reject(fmt::format("Command {} is not available in this desktop shell", call.cmd));
    return;
  }
  if (regs_.commands && regs_.commands(app, call)) return;
  call.resolver.reject(command_not_found_text(call.cmd));
}

void Runtime::menu_activated(std::string_view id) {
  if (regs_.menu_events) regs_.menu_events(handle(), id);
}

// ---- App and Builder -----------------------------------------------------------------------

int App::run() {
  // The hook runs before the loop starts, so tasks it posts wait until the loop runs. When it
  // fails, the loop is never entered.
  if (rt_->regs_.setup) {
    Status st = rt_->regs_.setup(rt_->handle());
    if (!st) {
      nusk_core::logf(nusk_core::LogLevel::Error, kTarget, "Set-up hook failed: {}",
                      st.error().message);
      return 1;
    }
  }
  return rt_->backend().run_loop();
}

Builder& Builder::plugin(Plugin p) {
  // Plugins add up, while each of the other setters below replaces what was set before.
  regs_.plugins.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  regs_.setup = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  regs_.commands = std::move(handler);
  return *this;
}
Builder& Builder::menu(MenuBuilder builder) {
  regs_.menu = std::move(builder);
  return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
  regs_.menu_events = std::move(handler);
  return *this;
}

Builder& Builder::spawner(Spawner spawner) {
  regs_.spawner = std::move(spawner);
  return *this;
}

// Callable only on an rvalue, because the registrations are moved out and the builder is spent
// afterwards.
Result<std::unique_ptr<App>> Builder::build(AppContext ctx, const BackendFactory& factory) && {
  // The runtime must be owned by a shared_ptr before anything calls handle(), which relies on
  // shared_from_this().
  auto rt = std::make_shared<Runtime>(std::move(ctx), std::move(regs_));
  auto backend = factory(rt);
  if (!backend) return backend.take_error();
  // Set before the menu builder runs, since the handle passed to it reaches windows and posting
  // through this backend.
  rt->set_backend(std::move(*backend));
  std::optional<Menu> menu;
  if (rt->registrations().menu) {
    auto m = rt->registrations().menu(rt->handle());
    if (!m) return m.take_error();
    menu = std::move(*m);
  }
  // The menu is a local of this function, so the pointer is good only while start() runs.
  if (Status st = rt->backend().start(rt->context(), menu ? &*menu : nullptr); !st)
    return st.take_error();
  return std::make_unique<App>(rt);
}

}  // namespace nusk_platform::shell
