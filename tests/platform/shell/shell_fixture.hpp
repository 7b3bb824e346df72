/*
 * Runs page commands against a shell without a display and turns the replies into values that
 * tests can compare. HeadlessShell builds the app, call() sends an Invoke through the runtime and
 * blocks until its resolver delivers an Answer, and ok() and err() build the expected Answer for
 * an EXPECT_EQ. Since results are compared as JSON text, key order and number format matter.
 */
#pragma once
// A headless shell built from the compiled-in context, and a helper that makes one page call and
// waits for its answer.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/json/json.hpp"
#include "platform/shell/acl.hpp"
#include "platform/shell/app_menu.hpp"
#include "platform/shell/context.hpp"
#include "platform/shell/desktop_commands.hpp"
#include "platform/shell/headless.hpp"
#include "platform/shell/process_plugin.hpp"
#include "platform/shell/shell.hpp"

namespace nusk_test {

namespace sh = nusk_platform::shell;

struct Answer {
  bool ok = false;
  std::string json;  // the answer's value as compact JSON
  bool operator==(const Answer&) const = default;
};
// Lets gtest print a readable answer when a comparison fails.
inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok " : "err ") << a.json;
}

inline Answer call(const sh::AppHandle& app, std::string window, std::string cmd,
                   std::string args_json = "{}",
                   std::string origin = "nusk://localhost/index.html") {
  // Shared with the resolver's lambda, so the promise lives as long as either side needs it. A
  // second answer to the same call would make set_value throw.
  auto done = std::make_shared<std::promise<Answer>>();
  auto fut = done->get_future();
  sh::Invoke inv;
  inv.cmd = std::move(cmd);
  // args_json must be valid JSON, because the parse result is dereferenced unchecked.
  inv.args = *nusk_core::json::parse_value(args_json);
  inv.window_label = window;
  inv.webview_label = window;
  inv.origin = std::move(origin);
  inv.resolver = sh::Resolver([done](bool ok, sh::Value v) {
    done->set_value(Answer{ok, nusk_core::json::to_string(v)});
  });
  app.runtime()->handle_call(std::move(inv));
  return fut.get();
}

inline Answer ok(std::string json) { return {true, std::move(json)}; }
// Expects the plain message; quoting and escaping happen here.
inline Answer err(std::string text) {
  return {false, nusk_core::json::to_string(sh::Value::string(std::move(text)))};
}

class HeadlessShell : public ::testing::Test {
 protected:
  static const sh::AssetTable& no_assets() {
    // Static, so the empty table outlives the apps built from it.
    static const sh::AssetTable t{};
    return t;
  }
  std::unique_ptr<sh::App> build(sh::Builder b = {}) {
    auto app = std::move(b).build(sh::generate_app_context(no_assets()), sh::headless_backend());
    EXPECT_TRUE(app.ok());
    return std::move(*app);
  }
  sh::AppHandle app_handle_;
  static sh::HeadlessWindow& window(const sh::AppHandle& app, std::string_view label) {
    return *sh::headless_of(app)->record(label);
  }
};

}  // namespace nusk_test
