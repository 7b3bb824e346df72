/*
 * Windows here are plain records guarded by mutexes, and one loop built on two eventfds drives the
 * program. Posting a task or asking to quit changes state under the backend's lock and then writes
 * to the wake descriptor, while the signal handler writes to the other one, so the loop can sleep
 * in poll() until either is readable. Closed windows stay in the list as records, but lookups for
 * live windows pass over them.
 */
#include "platform/shell/headless.hpp"

#include <atomic>
#include <csignal>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/json/json.hpp"

namespace nusk_platform::shell {

// Strips the wrapper and lets the JSON parser judge the rest: `setStatus("Ready");` becomes
// `"Ready"` and yields Ready, while `setStatus(3)` parses as a number and yields nothing. At most
// one trailing semicolon is accepted.
std::optional<std::string> splash_status_text(std::string_view script) {
  constexpr std::string_view open = "setStatus(";
  if (!script.starts_with(open)) return std::nullopt;
  script.remove_prefix(open.size());
  if (script.ends_with(';')) script.remove_suffix(1);
  if (!script.ends_with(')')) return std::nullopt;
  script.remove_suffix(1);
  auto v = nusk_core::json::parse_value(script);
  if (!v || v->kind() != Value::Kind::String) return std::nullopt;
  return v->as_string();
}

namespace {
Error closed_error(const std::string& label) {
  return Error(fmt::format("window `{}` is closed", label));
}
}  // namespace

Status HeadlessWindow::eval(std::string script) {
  std::lock_guard lk(mu_);
  if (closed_) return closed_error(config_.label);
  // The text must be read before the script is moved into the record below.
  if (auto text = splash_status_text(script)) status_.push_back(std::move(*text));
  scripts_.push_back(std::move(script));
  return {};
}

Status HeadlessWindow::show() {
  std::lock_guard lk(mu_);
  if (closed_) return closed_error(config_.label);
  visible_ = true;
  return {};
}

Status HeadlessWindow::close() {
  std::lock_guard lk(mu_);
  if (closed_) return closed_error(config_.label);
  closed_ = true;
  visible_ = false;
  return {};
}

bool HeadlessWindow::visible() const {
  std::lock_guard lk(mu_);
  return visible_;
}
bool HeadlessWindow::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}
std::vector<std::string> HeadlessWindow::scripts() const {
  std::lock_guard lk(mu_);
  return scripts_;
}
std::vector<std::string> HeadlessWindow::status_texts() const {
  std::lock_guard lk(mu_);
  return status_;
}

namespace {

// The descriptor the SIGINT and SIGTERM handler writes to (-1: none). A handler, not a blocked
// mask: a process-directed signal reaches any thread that does not block it, and libraries start
// threads of their own before the loop exists (WebKit's script engine does as it loads), so a
// mask set here could never cover them all.
std::atomic<int> g_quit_signal_fd{-1};

// Runs in signal context, where taking a mutex is not allowed, so it only loads an atomic and
// calls write(); the loop does the actual quitting.
extern "C" void on_quit_signal(int) {
  const int fd = g_quit_signal_fd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void set_quit_handler(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // poll() is not restarted even with this flag, so run_loop() still has to cope with an
  // interrupted wait.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

HeadlessBackend::HeadlessBackend() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  signal_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The descriptor is published before the handler is installed, so the handler finds it from its
  // first signal on.
  g_quit_signal_fd.store(signal_fd_, std::memory_order_relaxed);
  set_quit_handler(on_quit_signal);
}

HeadlessBackend::~HeadlessBackend() {
  // Undoes the constructor in reverse; the descriptors are closed last because a closed number can
  // be reused for another file.
  set_quit_handler(SIG_DFL);
  g_quit_signal_fd.store(-1, std::memory_order_relaxed);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (signal_fd_ >= 0) ::close(signal_fd_);
}

Status HeadlessBackend::start(const AppContext& ctx, const Menu* menu) {
  std::lock_guard lk(mu_);
  for (const auto& cfg : ctx.windows) windows_.push_back(std::make_shared<HeadlessWindow>(cfg));
  if (menu) menu_ = *menu;
  return {};
}

std::shared_ptr<Window> HeadlessBackend::window(std::string_view label) {
  std::lock_guard lk(mu_);
  // closed() takes the window's lock while the backend's is held; window methods never take the
  // backend's lock, so the order cannot invert.
  for (auto& w : windows_)
    if (w->label() == label && !w->closed()) return w;
  return nullptr;
}

std::vector<std::string> HeadlessBackend::window_labels() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& w : windows_)
    if (!w->closed()) out.push_back(w->label());
  return out;
}

std::shared_ptr<HeadlessWindow> HeadlessBackend::record(std::string_view label) const {
  std::lock_guard lk(mu_);
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

void HeadlessBackend::post(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(task));
  }
  // Several posts before a read add up in the counter and cause one wake-up, which is enough
  // because the loop takes the whole queue.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void HeadlessBackend::quit(int code) {
  {
    std::lock_guard lk(mu_);
    quit_ = true;
    code_ = code;
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

int HeadlessBackend::run_loop() {
  for (;;) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lk(mu_);
      tasks.swap(tasks_);
      // Quitting waits for an empty queue: if a task posts another and calls quit(3), the posted
      // one still runs before 3 is returned.
      if (tasks.empty() && quit_) return code_;
    }
    // Runs without the lock, so a task may itself call post() or quit().
    for (auto& t : tasks) t();
    if (!tasks.empty()) continue;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      // Reading resets the counter to zero; otherwise poll() would return at once every time.
      uint64_t n;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
    if (fds[1].revents & POLLIN) {
      uint64_t n;
      if (::read(signal_fd_, &n, sizeof n) == sizeof n) {
        std::lock_guard lk(mu_);
        quit_ = true;
        code_ = 0;
      }
    }
  }
}

BackendFactory headless_backend() {
  return [](const std::shared_ptr<Runtime>&) -> Result<std::unique_ptr<Backend>> {
    return std::unique_ptr<Backend>(std::make_unique<HeadlessBackend>());
  };
}

HeadlessBackend* headless_of(const AppHandle& app) {
  return app.runtime() ? dynamic_cast<HeadlessBackend*>(&app.runtime()->backend()) : nullptr;
}

}  // namespace nusk_platform::shell
