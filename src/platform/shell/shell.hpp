#pragma once
// The desktop shell the application registers with: plugins, the set-up hook, the desktop-command
// handler, the menu and its events, windows by label (script evaluation, show, close), app-wide
// events and a typed state manager. Two backends share this interface and the call pipeline in
// Runtime: GTK/WebKitGTK windows when a display is reachable (gtk/), in-memory windows otherwise
// (headless.hpp).
//
//   shell::Builder b;
//   b.plugin(updater).plugin(process).setup(app_setup).invoke_handler(dispatch).menu(build_menu)
//    .on_menu_event(handle_menu_event);
//   auto ctx = shell::build_context_on_thread(assets);        // 8 MiB stack, joined
//   auto app = std::move(b).build(std::move(*ctx), factory);  // headless_backend() or desktop
//   return app->run();                                        // event loop on the main thread
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"
#include "platform/shell/context.hpp"
#include "platform/shell/menu.hpp"

namespace nusk_platform::shell {

using nusk_core::Error;
using nusk_core::Result;
using nusk_core::Status;
using nusk_core::json::Value;

// A window of the shell, addressed by its label. Requests are posted to the event loop; a request
// on a window that is already closed fails with an error and changes nothing.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Runs `script` in the window's page. Callers put outside text into it only JSON-encoded.
  virtual Status eval(std::string script) = 0;
  virtual Status show() = 0;
  virtual Status close() = 0;
};

// Values registered by type; each type at most once, never removed.
class StateManager {
 public:
  // False (and nothing changes) when a value of this type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<const void>(std::move(value)))
        .second;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lk(mu_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(std::const_pointer_cast<void>(it->second));
  }

 private:
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<const void>> values_;
};

// The script that shows `text` as the splash page's status line: setStatus(<JSON string literal>).
std::string set_status_script(std::string_view text);

// The refusal of a command whose injected state is not registered yet.
std::string state_not_managed_text(std::string_view arg, std::string_view command);

// Answers one page call exactly once; later answers and copies' answers are ignored. Thread-safe:
// async commands answer from worker threads. A call dropped without an answer is answered with
// a refusal, so a page never waits for ever.
class Resolver {
 public:
  using Sink = std::function<void(bool ok, Value value)>;
  Resolver() = default;
  explicit Resolver(Sink sink);
  void resolve(Value value) const;
  void reject(Value value) const;
  void reject(std::string_view text) const { reject(Value::string(std::string(text))); }
  bool answered() const;

 private:
  struct State;
  void finish(bool ok, Value value) const;
  std::shared_ptr<State> state_;
};

// One command call from a page.
struct Invoke {
  std::string cmd;
  Value args;                // the named arguments (an object)
  std::string window_label;  // calling window
  std::string webview_label;
  std::string origin;  // address of the calling page ("nusk://localhost/index.html")
  Resolver resolver;
};

class Backend;
class Runtime;

// A copyable handle to the running shell, handed to hooks, handlers and background threads.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}

  // nullptr when no window has this label (never created, or closed).
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  // Emits an app-wide event to every window's page ({"event": name, "payload": value}).
  Status emit(std::string_view event, const Value& payload) const;
  // Sends a channel message to one window's page ({"channel": id, "payload": value}).
  Status send_channel(std::string_view window_label, uint64_t channel, const Value& payload) const;
  StateManager& state() const;
  const AppContext& context() const;
  // Runs `task` on the event loop's thread.
  void post(std::function<void()> task) const;
  // Runs `task` as an asynchronous task off the event loop.
  void spawn(std::function<void()> task) const;
  // Ends the event loop; run() returns `code`.
  void exit(int code) const;

  Runtime* runtime() const { return rt_.get(); }

 private:
  std::shared_ptr<Runtime> rt_;
};

// A shell plugin: answers the calls "plugin:<name>|<command>" that the allowed-command table admits.
// Returns false for a command it does not know (refused as not found).
struct Plugin {
  std::string name;
  std::function<bool(const AppHandle&, Invoke&)> handle;
};

using SetupHook = std::function<Status(const AppHandle&)>;
using CommandHandler = std::function<bool(const AppHandle&, Invoke&)>;
using MenuBuilder = std::function<Result<Menu>(const AppHandle&)>;
using MenuEventHandler = std::function<void(const AppHandle&, std::string_view id)>;
// Runs a task off the event loop; the default is a thread of its own per task.
using Spawner = std::function<void(std::function<void()>)>;

// What a backend does for the runtime: windows, the event loop and posting to it.
class Backend {
 public:
  virtual ~Backend() = default;
  // Creates the context's windows and installs the menu; called once before the loop.
  virtual Status start(const AppContext& ctx, const Menu* menu) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual void post(std::function<void()> task) = 0;
  // Runs the event loop on the calling thread until quit() or SIGINT/SIGTERM; returns the code.
  virtual int run_loop() = 0;
  virtual void quit(int code) = 0;
};

using BackendFactory = std::function<Result<std::unique_ptr<Backend>>(const std::shared_ptr<Runtime>&)>;

// The shared part of every backend: registrations, state, the call pipeline and menu events.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  struct Registrations {
    std::vector<Plugin> plugins;
    SetupHook setup;
    CommandHandler commands;
    MenuBuilder menu;
    MenuEventHandler menu_events;
    Spawner spawner;
  };
  Runtime(AppContext ctx, Registrations regs);

  // A call from a page: the access check, then the plugin or the desktop-command handler. Every
  // call is answered exactly once through its resolver.
  void handle_call(Invoke call);
  // A menu item (not a predefined one) was activated.
  void menu_activated(std::string_view id);

  AppHandle handle() { return AppHandle(shared_from_this()); }
  StateManager& state() { return state_; }
  const AppContext& context() const { return ctx_; }
  Backend& backend() { return *backend_; }
  void set_backend(std::unique_ptr<Backend> b) { backend_ = std::move(b); }
  const Registrations& registrations() const { return regs_; }
  // The script that delivers one message to a page's bridge.
  static std::string dispatch_script(const Value& message);
  // Runs a task off the event loop: on the registered spawner (the async runtime), else on a
  // thread of its own.
  void spawn(std::function<void()> task);

 private:
  AppContext ctx_;
  Registrations regs_;
  StateManager state_;
  std::unique_ptr<Backend> backend_;
  std::atomic<uint64_t> next_listener_{1};
  friend class App;
};

// A built shell: run() calls the set-up hook, then runs the event loop on the calling thread.
class App {
 public:
  explicit App(std::shared_ptr<Runtime> rt) : rt_(std::move(rt)) {}
  AppHandle handle() const { return rt_->handle(); }
  // Returns the loop's exit code, or 1 when the set-up hook fails.
  int run();

 private:
  std::shared_ptr<Runtime> rt_;
};

class Builder {
 public:
  Builder& plugin(Plugin p);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);
  Builder& menu(MenuBuilder builder);
  Builder& on_menu_event(MenuEventHandler handler);
  // Where asynchronous commands run (for example the server's async runtime).
  Builder& spawner(Spawner spawner);
  // Builds the menu (its error fails the build) and the backend with its windows.
  Result<std::unique_ptr<App>> build(AppContext ctx, const BackendFactory& backend) &&;

 private:
  Runtime::Registrations regs_;
};

}  // namespace nusk_platform::shell
