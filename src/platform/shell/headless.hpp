#pragma once
// The headless backend: in-memory windows that record what the program asks of them (scripts,
// status texts, visibility, closing), and an event loop on the calling thread that runs posted
// tasks until quit() or SIGINT/SIGTERM.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/shell.hpp"

namespace nusk_platform::shell {

class HeadlessWindow : public Window {
 public:
  explicit HeadlessWindow(const WindowConfig& cfg) : config_(cfg), visible_(cfg.visible) {}
  const std::string& label() const override { return config_.label; }
  Status eval(std::string script) override;
  Status show() override;
  Status close() override;

  const WindowConfig& config() const { return config_; }
  bool visible() const;
  bool closed() const;
  std::vector<std::string> scripts() const;
  // The texts of every setStatus(<JSON string literal>) evaluated, in order.
  std::vector<std::string> status_texts() const;

 private:
  WindowConfig config_;
  mutable std::mutex mu_;
  bool visible_;
  bool closed_ = false;
  std::vector<std::string> scripts_;
  std::vector<std::string> status_;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();
  ~HeadlessBackend() override;
  Status start(const AppContext& ctx, const Menu* menu) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  void post(std::function<void()> task) override;
  int run_loop() override;
  void quit(int code) override;

  // Every window created, closed ones included (tests and tools look at their records).
  std::shared_ptr<HeadlessWindow> record(std::string_view label) const;
  const Menu* menu() const { return menu_ ? &*menu_ : nullptr; }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::optional<Menu> menu_;
  std::vector<std::function<void()>> tasks_;
  bool quit_ = false;
  int code_ = 0;
  int wake_fd_ = -1;
  int signal_fd_ = -1;
};

// The factory Builder::build takes for a headless shell.
BackendFactory headless_backend();

// The headless backend of a built app (nullptr for another backend).
HeadlessBackend* headless_of(const AppHandle& app);

// The text of a setStatus(<JSON string literal>) script, or nothing for any other script.
std::optional<std::string> splash_status_text(std::string_view script);

}  // namespace nusk_platform::shell
