#pragma once
// The GTK backend's own types: one record per window and the backend that keeps them. Shared by
// the backend itself (gtk_shell.cpp) and the window inspection the desktop tests use
// (gtk_inspect.cpp); nothing outside this folder includes it.
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/shell.hpp"

namespace nusk_platform::shell::gtk {

// Runs `task` on the GTK main loop (always deferred, from any thread).
void post_to_main(std::function<void()> task);

class GtkBackend;

// One window of the backend, with its web view and menu bar.
struct GtkWin {
  WindowConfig config;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* menu_bar = nullptr;
  bool loaded = false;
  bool rgba = false;
  std::vector<std::string> pending;  // scripts waiting for the page to load
  GtkBackend* backend = nullptr;
};

// The backend: its windows by label, and their own and predefined menu items.
class GtkBackend : public Backend {
 public:
  explicit GtkBackend(std::weak_ptr<Runtime> rt) : rt_(std::move(rt)) {}
  ~GtkBackend() override;

  Status start(const AppContext& ctx, const Menu* menu) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  std::vector<std::string> window_labels() override {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [l, w] : windows_) out.push_back(l);
    return out;
  }
  void post(std::function<void()> task) override { post_to_main(std::move(task)); }
  int run_loop() override {
    guint a = g_unix_signal_add(SIGINT, on_signal, this);
    guint b = g_unix_signal_add(SIGTERM, on_signal, this);
    gtk_main();
    g_source_remove(a);
    g_source_remove(b);
    return code_;
  }
  void quit(int code) override {
    post_to_main([this, alive = std::weak_ptr<int>(alive_), code] {
      if (!alive.lock()) return;
      code_ = code;
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }
  // Posted requests hold this weakly and do nothing once the backend is gone.
  std::weak_ptr<int> alive() const { return alive_; }

  // Main thread only.
  GtkWin* find(std::string_view label) {
    std::lock_guard lk(mu_);
    for (auto& [l, w] : windows_)
      if (l == label) return w.get();
    return nullptr;
  }
  bool has(std::string_view label) {
    std::lock_guard lk(mu_);
    for (auto& [l, w] : windows_)
      if (l == label) return true;
    return false;
  }
  bool activate(std::string_view id) {
    auto it = menu_items_.find(std::string(id));
    if (it == menu_items_.end() || it->second.empty()) return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second.front().second));
    return true;
  }
  bool activate(std::string_view label, Predefined kind) {
    for (auto& [k, items] : predefined_items_) {
      if (k != kind) continue;
      for (auto& [win, widget] : items) {
        if (win->config.label != label) continue;
        gtk_menu_item_activate(GTK_MENU_ITEM(widget));
        return true;
      }
    }
    return false;
  }

 private:
  static gboolean on_signal(gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    b->code_ = 0;
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
  }
  static void on_scheme(WebKitURISchemeRequest* req, gpointer self);
  static gboolean on_policy(WebKitWebView* view, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                            gpointer win);
  static void on_load(WebKitWebView* view, WebKitLoadEvent e, gpointer win);
  static gboolean on_message(WebKitUserContentManager* m, JSCValue* v, WebKitScriptMessageReply* r,
                             gpointer win);
  static void on_destroy(GtkWidget* w, gpointer win);

  void create_window(const WindowConfig& cfg, const Menu* menu);
  GtkWidget* build_menu_bar(const Menu& menu, GtkWin& win, GtkAccelGroup* accel);

  std::weak_ptr<Runtime> rt_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::unique_ptr<GtkWin>>> windows_;
  std::map<std::string, std::vector<std::pair<GtkWin*, GtkWidget*>>> menu_items_;
  std::map<Predefined, std::vector<std::pair<GtkWin*, GtkWidget*>>> predefined_items_;
  int code_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The app's backend when it is the GTK one.
GtkBackend* gtk_of(const AppHandle& app);

}  // namespace nusk_platform::shell::gtk
