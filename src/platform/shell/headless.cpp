#include "platform/shell/headless.hpp"

#include <csignal>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/json/json.hpp"

namespace nusk_platform::shell {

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

HeadlessBackend::HeadlessBackend() {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // SIGINT and SIGTERM are taken from a signal descriptor; threads started from here on (the
  // set-up hook's) inherit the blocked mask, so the loop is the one that sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

HeadlessBackend::~HeadlessBackend() {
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
      if (tasks.empty() && quit_) return code_;
    }
    for (auto& t : tasks) t();
    if (!tasks.empty()) continue;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      if (::read(signal_fd_, &info, sizeof info) == sizeof info) {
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
