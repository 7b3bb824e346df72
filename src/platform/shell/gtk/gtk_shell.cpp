#include "platform/shell/gtk/gtk_shell.hpp"

#include <algorithm>
#include <csignal>
#include <map>
#include <mutex>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/core.h>

#include "core/json/json.hpp"
#include "core/log.hpp"
#include "platform/shell/acl.hpp"
#include "platform/shell/headless.hpp"

namespace nusk_platform::shell::gtk {

namespace {

constexpr std::string_view kTarget = "nusk_platform::shell::gtk";

// Runs `task` on the GTK main loop (always deferred, from any thread).
void post_to_main(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string app_url(std::string_view page) {
  return fmt::format("{}/{}", kAppOrigin, page);
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (g_ascii_tolower(s[i]) != prefix[i]) return false;
  return true;
}

// "CmdOrCtrl+," and the like as a GTK accelerator.
std::string gtk_accelerator(std::string_view accel) {
  std::string out;
  size_t start = 0;
  while (start <= accel.size()) {
    size_t plus = accel.find('+', start);
    if (plus == start) plus = accel.find('+', start + 1);  // a "+" key
    std::string_view part =
        accel.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control" || part == "CommandOrControl")
      out += "<Control>";
    else if (part == "Shift") out += "<Shift>";
    else if (part == "Alt") out += "<Alt>";
    else if (part == ",") out += "comma";
    else if (part == ".") out += "period";
    else if (part == "+") out += "plus";
    else out += std::string(part);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  return out;
}

// Hands an address to the system browser: xdg-open with the address as its one argument, never
// through a shell.
void open_in_browser(const std::string& uri) {
  const char* argv[] = {"xdg-open", uri.c_str(), nullptr};
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                     nullptr, nullptr, &err)) {
    nusk_core::logf(nusk_core::LogLevel::Warn, kTarget, "Could not open a link in the browser: {}",
                    err->message);
    g_error_free(err);
  }
}

// Gives one widget (not its children) a style rule of its own.
void style_widget(GtkWidget* w, const std::string& rule) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// The work area (the screen less panels and task bars) of the monitor a new window opens on:
// the primary monitor, else the first one.
std::optional<Size> work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Size{area.width, area.height};
}

std::function<void(const std::string&)>& link_opener() {
  static std::function<void(const std::string&)> opener = open_in_browser;
  return opener;
}

class GtkBackend;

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

class GtkWindowHandle : public Window {
 public:
  GtkWindowHandle(GtkBackend* b, std::string label) : backend_(b), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Status eval(std::string script) override;
  Status show() override;
  Status close() override;

 private:
  Status request(std::function<void(GtkWin&)> op);
  GtkBackend* backend_;
  std::string label_;
};

class GtkBackend : public Backend {
 public:
  explicit GtkBackend(std::weak_ptr<Runtime> rt) : rt_(std::move(rt)) {}
  ~GtkBackend() override;

  Status start(const AppContext& ctx, const Menu* menu) override;
  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard lk(mu_);
    for (auto& [l, w] : windows_)
      if (l == label) return std::make_shared<GtkWindowHandle>(this, l);
    return nullptr;
  }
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

GtkBackend::~GtkBackend() {
  std::vector<GtkWindow*> left;
  {
    std::lock_guard lk(mu_);
    for (auto& [l, w] : windows_) left.push_back(w->window);
  }
  for (GtkWindow* w : left) gtk_widget_destroy(GTK_WIDGET(w));
}

// ---- app scheme ----------------------------------------------------------------------------

// The scheme is registered once per process on the default web context; it serves the table of
// the shell built last (one per process in the program, several in tests).
const AssetTable* g_assets = nullptr;

void GtkBackend::on_scheme(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  std::optional<Asset> asset;
  if (g_assets) asset = serve(*g_assets, path ? path : "");
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Asset not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto* held = new std::string(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(resp, asset->content_type.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- navigation ----------------------------------------------------------------------------

gboolean GtkBackend::on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                               gpointer) {
  if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with_ci(u, "nusk://")) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  // Anything else stays out of the web views. A link the user chose opens in the system browser
  // (only web and mail addresses, handed over as one argument, never through a shell).
  bool user_link = t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                   webkit_navigation_action_get_navigation_type(action) ==
                       WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (user_link && (starts_with_ci(u, "https://") || starts_with_ci(u, "http://") ||
                    starts_with_ci(u, "mailto:")))
    link_opener()(std::string(u));
  webkit_policy_decision_ignore(d);
  return TRUE;
}

void GtkBackend::on_load(WebKitWebView*, WebKitLoadEvent e, gpointer p) {
  auto* win = static_cast<GtkWin*>(p);
  if (e == WEBKIT_LOAD_STARTED) win->loaded = false;
  if (e != WEBKIT_LOAD_FINISHED) return;
  win->loaded = true;
  std::vector<std::string> scripts;
  scripts.swap(win->pending);
  for (auto& s : scripts)
    webkit_web_view_evaluate_javascript(win->view, s.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

// ---- the bridge ----------------------------------------------------------------------------

gboolean GtkBackend::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer p) {
  auto* win = static_cast<GtkWin*>(p);
  const char* uri = webkit_web_view_get_uri(win->view);
  std::string origin = uri ? uri : "";
  if (!is_local_origin(origin)) {
    webkit_script_message_reply_return_error_message(reply, "The desktop shell answers app pages only");
    return TRUE;
  }
  auto rt = win->backend->rt_.lock();
  if (!rt) {
    webkit_script_message_reply_return_error_message(reply, "The desktop shell has stopped");
    return TRUE;
  }
  JSCContext* jsc = jsc_value_get_context(value);
  g_object_ref(jsc);
  webkit_script_message_reply_ref(reply);
  Resolver resolver([jsc, reply](bool ok, Value v) {
    Value msg = Value::object();
    msg.as_object().push_back({ok ? "ok" : "err", std::move(v)});
    std::string text = nusk_core::json::to_string(msg);
    post_to_main([jsc, reply, text = std::move(text)] {
      JSCValue* answer = jsc_value_new_string(jsc, text.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    });
  });

  Invoke call;
  call.window_label = win->config.label;
  call.webview_label = win->config.label;
  call.origin = origin;
  call.resolver = resolver;
  bool well_formed = false;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto parsed = nusk_core::json::parse_value(text ? text : "");
    g_free(text);
    if (parsed && parsed->kind() == Value::Kind::Object) {
      const Value* cmd = parsed->find("cmd");
      const Value* args = parsed->find("args");
      if (cmd && cmd->kind() == Value::Kind::String &&
          (!args || args->kind() == Value::Kind::Object || args->is_null())) {
        call.cmd = cmd->as_string();
        call.args = args && !args->is_null() ? *args : Value::object();
        well_formed = true;
      }
    }
  }
  if (!well_formed) {
    resolver.reject("Malformed command call: expected {\"cmd\": <name>, \"args\": <object>}");
    return TRUE;
  }
  rt->handle_call(std::move(call));
  return TRUE;
}

void GtkBackend::on_destroy(GtkWidget*, gpointer p) {
  auto* win = static_cast<GtkWin*>(p);
  GtkBackend* b = win->backend;
  bool last = false;
  std::unique_ptr<GtkWin> gone;
  {
    std::lock_guard lk(b->mu_);
    for (auto it = b->windows_.begin(); it != b->windows_.end(); ++it) {
      if (it->second.get() == win) {
        gone = std::move(it->second);
        b->windows_.erase(it);
        break;
      }
    }
    last = b->windows_.empty();
  }
  for (auto& [id, items] : b->menu_items_)
    std::erase_if(items, [&](const auto& item) { return item.first == win; });
  for (auto& [kind, items] : b->predefined_items_)
    std::erase_if(items, [&](const auto& item) { return item.first == win; });
  // Closing the last window ends the program's event loop.
  if (last && gone && gtk_main_level() > 0) gtk_main_quit();
  if (gone) post_to_main([g = std::shared_ptr<GtkWin>(std::move(gone))] {});
}

// ---- windows and menu ----------------------------------------------------------------------

GtkWidget* GtkBackend::build_menu_bar(const Menu& menu, GtkWin& win, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const Submenu& sub : menu.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* m = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), m);
    for (const MenuItem& item : sub.items) {
      GtkWidget* w = nullptr;
      auto add = [&](const char* default_label, auto on_activate) {
        w = gtk_menu_item_new_with_label(item.label.empty() ? default_label : item.label.c_str());
        g_signal_connect(w, "activate", G_CALLBACK(+on_activate), &win);
      };
      switch (item.kind) {
        case Predefined::None: {
          w = gtk_menu_item_new_with_label(item.label.c_str());
          using Target = std::pair<GtkBackend*, std::string>;
          g_signal_connect_data(
              w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                auto* target = static_cast<Target*>(p);
                if (auto rt = target->first->rt_.lock()) rt->menu_activated(target->second);
              }),
              new Target(this, item.id),
              [](gpointer p, GClosure*) { delete static_cast<Target*>(p); }, GConnectFlags(0));
          if (!item.accelerator.empty()) {
            guint key = 0;
            GdkModifierType mods{};
            gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &mods);
            if (key) gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
          }
          menu_items_[item.id].push_back({&win, w});
          break;
        }
        case Predefined::Separator: w = gtk_separator_menu_item_new(); break;
        case Predefined::Hide:
          // Iconified, not withdrawn: this desktop has no application-wide Show to bring a
          // withdrawn window back, while an iconified one stays in the task bar.
          add("Hide", [](GtkMenuItem*, gpointer p) { gtk_window_iconify(static_cast<GtkWin*>(p)->window); });
          break;
        case Predefined::HideOthers:
        case Predefined::ShowAll:
          continue;  // no such thing on this desktop
        case Predefined::Quit:
          add("Quit", [](GtkMenuItem*, gpointer p) {
            static_cast<GtkWin*>(p)->backend->quit(0);
          });
          break;
#define NUSK_EDIT(K, LABEL, CMD)                                                              \
  case Predefined::K:                                                                          \
    add(LABEL, [](GtkMenuItem*, gpointer p) {                                                  \
      webkit_web_view_execute_editing_command(static_cast<GtkWin*>(p)->view, CMD);              \
    });                                                                                        \
    break;
        NUSK_EDIT(Undo, "Undo", WEBKIT_EDITING_COMMAND_UNDO)
        NUSK_EDIT(Redo, "Redo", WEBKIT_EDITING_COMMAND_REDO)
        NUSK_EDIT(Cut, "Cut", WEBKIT_EDITING_COMMAND_CUT)
        NUSK_EDIT(Copy, "Copy", WEBKIT_EDITING_COMMAND_COPY)
        NUSK_EDIT(Paste, "Paste", WEBKIT_EDITING_COMMAND_PASTE)
        NUSK_EDIT(SelectAll, "Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL)
#undef NUSK_EDIT
        case Predefined::Minimize:
          add("Minimize", [](GtkMenuItem*, gpointer p) { gtk_window_iconify(static_cast<GtkWin*>(p)->window); });
          break;
        case Predefined::Maximize:
          add("Maximize", [](GtkMenuItem*, gpointer p) {
            GtkWindow* w = static_cast<GtkWin*>(p)->window;
            if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
            else gtk_window_maximize(w);
          });
          break;
        case Predefined::CloseWindow:
          add("Close Window", [](GtkMenuItem*, gpointer p) { gtk_window_close(static_cast<GtkWin*>(p)->window); });
          break;
      }
      if (item.kind != Predefined::None && item.kind != Predefined::Separator)
        predefined_items_[item.kind].push_back({&win, w});
      gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

void GtkBackend::create_window(const WindowConfig& cfg, const Menu* menu) {
  auto owned = std::make_unique<GtkWin>();
  GtkWin* win = owned.get();
  win->config = cfg;
  win->backend = this;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  win->window = GTK_WINDOW(w);
  gtk_window_set_title(win->window, cfg.title.c_str());
  // A window larger than the screen's work area opens at the work area's size instead, so no
  // window manager leaves part of it off the screen.
  Size first = cfg.size;
  if (auto area = work_area(); area && cfg.resizable) first = first_window_size(cfg.size, cfg.min_size, *area);
  gtk_window_set_default_size(win->window, first.width, first.height);
  if (cfg.min_size || cfg.max_size) {
    GdkGeometry geo{};
    int hints = 0;
    if (cfg.min_size) {
      geo.min_width = cfg.min_size->width;
      geo.min_height = cfg.min_size->height;
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (cfg.max_size) {
      geo.max_width = cfg.max_size->width;
      geo.max_height = cfg.max_size->height;
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(win->window, nullptr, &geo, GdkWindowHints(hints));
  }
  if (!cfg.resizable) {
    // A fixed-size window: its size request is the configured size.
    gtk_widget_set_size_request(w, cfg.size.width, cfg.size.height);
  }
  gtk_window_set_resizable(win->window, cfg.resizable);
  gtk_window_set_decorated(win->window, cfg.decorations);
  gtk_window_set_deletable(win->window, cfg.closable);
  gtk_window_set_keep_above(win->window, cfg.always_on_top);
  gtk_window_set_keep_below(win->window, cfg.always_on_bottom);
  gtk_window_set_accept_focus(win->window, cfg.focusable);
  gtk_window_set_focus_on_map(win->window, cfg.focus);
  if (cfg.center) gtk_window_set_position(win->window, GTK_WIN_POS_CENTER);
  if (cfg.background_color && !cfg.transparent) {
    // The window's own ground, seen where the web view has not drawn its first frame yet.
    style_widget(w, fmt::format("window {{ background-color: #{:02x}{:02x}{:02x}; }}",
                                cfg.background_color->red, cfg.background_color->green,
                                cfg.background_color->blue));
  }
  if (cfg.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(w, visual);
      win->rgba = true;
    }
    gtk_widget_set_app_paintable(w, TRUE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "nusk", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::nusk", G_CALLBACK(on_message), win);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                            "web-context", webkit_web_context_get_default(), nullptr));
  g_object_unref(ucm);
  win->view = WEBKIT_WEB_VIEW(view);
  if (cfg.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(win->view, &clear);
  } else if (cfg.background_color) {
    GdkRGBA ground{cfg.background_color->red / 255.0, cfg.background_color->green / 255.0,
                   cfg.background_color->blue / 255.0, 1.0};
    webkit_web_view_set_background_color(win->view, &ground);
  }
  // Pages paint without GPU compositing. Where no GPU drives the display (a virtual display, a
  // machine without GL drivers) the compositing path took longer for a page's first frame than
  // the whole start-up, so the splash, which lives only until the main page has mounted, closed
  // before it had ever painted; drawn directly, both windows show their first frame at once.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(win->view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), win);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), win);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (menu && cfg.decorations) {
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(win->window, accel);
    win->menu_bar = build_menu_bar(*menu, *win, accel);
    g_object_unref(accel);
    // The menu bar keeps the theme's own ground (it would show the window's otherwise).
    if (cfg.background_color) style_widget(win->menu_bar, "menubar { background-color: @theme_bg_color; }");
    gtk_box_pack_start(GTK_BOX(box), win->menu_bar, FALSE, FALSE, 0);
  }
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w), box);
  gtk_widget_show_all(box);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), win);
  {
    std::lock_guard lk(mu_);
    windows_.emplace_back(cfg.label, std::move(owned));
  }
  webkit_web_view_load_uri(win->view, app_url(cfg.url).c_str());
  if (cfg.maximized) gtk_window_maximize(win->window);
  if (cfg.fullscreen) gtk_window_fullscreen(win->window);
  if (cfg.visible) gtk_widget_show(w);
}

Status GtkBackend::start(const AppContext& ctx, const Menu* menu) {
  g_assets = ctx.assets;
  // The pages are dark: the windows' own parts (the menu bar) take the theme's dark variant so
  // no light strip shines above them.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  WebKitWebContext* web = webkit_web_context_get_default();
  static bool scheme_registered = false;
  if (!scheme_registered) {
    webkit_web_context_register_uri_scheme(web, std::string(kAppScheme).c_str(), on_scheme, nullptr,
                                           nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kAppScheme).c_str());
    scheme_registered = true;
  }
  if (!ctx.icon_rgba.empty()) {
    GBytes* bytes = g_bytes_new(ctx.icon_rgba.data(), ctx.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_width,
                                                ctx.icon_height, ctx.icon_width * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
  for (const auto& cfg : ctx.windows) create_window(cfg, menu);
  return {};
}

// ---- window requests -----------------------------------------------------------------------

Status GtkWindowHandle::request(std::function<void(GtkWin&)> op) {
  if (!backend_->has(label_)) return Error(fmt::format("window `{}` is closed", label_));
  GtkBackend* b = backend_;
  post_to_main([b, alive = b->alive(), label = label_, op = std::move(op)] {
    if (!alive.lock()) return;
    if (GtkWin* w = b->find(label)) op(*w);
  });
  return {};
}

Status GtkWindowHandle::eval(std::string script) {
  return request([script = std::move(script)](GtkWin& w) {
    if (!w.loaded) {
      w.pending.push_back(script);
      return;
    }
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

Status GtkWindowHandle::show() {
  return request([](GtkWin& w) {
    gtk_widget_show(GTK_WIDGET(w.window));
    gtk_window_present(w.window);
  });
}

Status GtkWindowHandle::close() {
  return request([](GtkWin& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
}

GtkBackend* gtk_of(const AppHandle& app) {
  return app.runtime() ? dynamic_cast<GtkBackend*>(&app.runtime()->backend()) : nullptr;
}

}  // namespace

Size first_window_size(Size wanted, std::optional<Size> min, Size area) {
  auto fit = [](int want, int least, int room) { return std::max(least, std::min(want, room)); };
  return {fit(wanted.width, min ? min->width : 0, area.width), fit(wanted.height, min ? min->height : 0, area.height)};
}

bool display_reachable() {
  static const bool ok = [] {
    gtk_disable_setlocale();  // numbers are never read or written through the process locale
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return ok;
}

BackendFactory gtk_backend() {
  return [](const std::shared_ptr<Runtime>& rt) -> Result<std::unique_ptr<Backend>> {
    if (!display_reachable()) return Error("no display is reachable for the desktop windows");
    return std::unique_ptr<Backend>(std::make_unique<GtkBackend>(rt));
  };
}

BackendFactory desktop_or_headless() {
  return display_reachable() ? gtk_backend() : headless_backend();
}

std::optional<WindowInfo> window_info(const AppHandle& app, std::string_view label) {
  GtkBackend* b = gtk_of(app);
  GtkWin* w = b ? b->find(label) : nullptr;
  if (!w) return std::nullopt;
  WindowInfo i;
  i.title = gtk_window_get_title(w->window);
  gtk_window_get_default_size(w->window, &i.default_width, &i.default_height);
  gtk_window_get_size(w->window, &i.width, &i.height);
  if (w->config.min_size) {
    i.min_width = w->config.min_size->width;
    i.min_height = w->config.min_size->height;
  }
  i.visible = gtk_widget_get_visible(GTK_WIDGET(w->window));
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window))) {
    i.viewable = gdk_window_is_viewable(gw);
    i.iconified = (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  i.resizable = gtk_window_get_resizable(w->window);
  i.decorated = gtk_window_get_decorated(w->window);
  i.keep_above = w->config.always_on_top;
  GtkWindowPosition pos;
  g_object_get(w->window, "window-position", &pos, nullptr);
  i.centred = pos == GTK_WIN_POS_CENTER;
  i.rgba_visual = w->rgba;
  GdkRGBA bg;
  webkit_web_view_get_background_color(w->view, &bg);
  i.transparent_page = bg.alpha == 0;
  i.has_menu_bar = w->menu_bar != nullptr;
  const char* uri = webkit_web_view_get_uri(w->view);
  i.uri = uri ? uri : "";
  i.page_loaded = w->loaded;
  return i;
}

void evaluate(const AppHandle& app, std::string_view label, std::string script,
              std::function<void(Result<std::string>)> done) {
  GtkBackend* b = gtk_of(app);
  GtkWin* w = b ? b->find(label) : nullptr;
  if (!w) return done(Error(fmt::format("window `{}` not found", label)));
  auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      w->view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(Result<std::string>)>> f(
            static_cast<std::function<void(Result<std::string>)>*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!v) {
          std::string msg = err ? err->message : "evaluation failed";
          if (err) g_error_free(err);
          return (*f)(Error(msg));
        }
        char* json = jsc_value_to_json(v, 0);
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(v);
        (*f)(std::move(text));
      },
      cb);
}

void save_screenshot(const AppHandle& app, std::string_view label, const std::string& png_path,
                     std::function<void(Status)> done) {
  GtkBackend* b = gtk_of(app);
  GtkWin* w = b ? b->find(label) : nullptr;
  if (!w) return done(Error(fmt::format("window `{}` not found", label)));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (!gw || !gtk_widget_get_visible(GTK_WIDGET(w->window)))
    return done(Error(fmt::format("window `{}` is not shown", label)));
  // The window's own pixels (frame widgets, menu bar), with the page's snapshot drawn over the
  // web view's place: the page is rendered apart from the window's drawable.
  struct Job {
    std::string path;
    std::function<void(Status)> done;
    GdkPixbuf* frame;
    GtkAllocation view;
  };
  GtkAllocation alloc;
  gtk_widget_get_allocation(GTK_WIDGET(w->view), &alloc);
  auto* job = new Job{png_path, std::move(done),
                      gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                 gdk_window_get_height(gw)),
                      alloc};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Job> job(static_cast<Job*>(p));
        GError* err = nullptr;
        cairo_surface_t* page = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!page) {
          std::string msg = err ? err->message : "no snapshot";
          if (err) g_error_free(err);
          if (job->frame) g_object_unref(job->frame);
          return job->done(Error(msg));
        }
        int width = job->frame ? gdk_pixbuf_get_width(job->frame) : job->view.width;
        int height = job->frame ? gdk_pixbuf_get_height(job->frame) : job->view.height;
        cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(out);
        if (job->frame) {
          gdk_cairo_set_source_pixbuf(cr, job->frame, 0, 0);
          cairo_paint(cr);
          g_object_unref(job->frame);
        }
        cairo_rectangle(cr, job->view.x, job->view.y, job->view.width, job->view.height);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, page, job->view.x, job->view.y);
        cairo_fill(cr);
        cairo_destroy(cr);
        cairo_status_t st = cairo_surface_write_to_png(out, job->path.c_str());
        cairo_surface_destroy(out);
        cairo_surface_destroy(page);
        if (st != CAIRO_STATUS_SUCCESS) return job->done(Error(cairo_status_to_string(st)));
        job->done({});
      },
      job);
}

void set_link_opener(std::function<void(const std::string&)> opener) {
  link_opener() = opener ? std::move(opener) : open_in_browser;
}

void iterate(bool block) {
  // A blocking iteration returns after at most 20 ms, so callers can check their own conditions.
  guint tick = block ? g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr) : 0;
  bool fired = g_main_context_iteration(nullptr, block);
  (void)fired;
  if (tick) {
    if (GSource* src = g_main_context_find_source_by_id(nullptr, tick)) g_source_destroy(src);
  }
}

bool activate_menu_item(const AppHandle& app, std::string_view id) {
  GtkBackend* b = gtk_of(app);
  return b && b->activate(id);
}

bool activate_menu_item(const AppHandle& app, std::string_view label, Predefined kind) {
  GtkBackend* b = gtk_of(app);
  return b && b->activate(label, kind);
}

Rgb FrameColours::at(int x, int y) const {
  if (view.empty()) return page;
  x = std::clamp(x, 0, view_width - 1);
  y = std::clamp(y, 0, view_height - 1);
  return view[size_t(y) * size_t(view_width) + size_t(x)];
}

void capture_next_frame(const AppHandle& app, std::string_view label, const std::string& png_path,
                        std::function<void(Result<FrameColours>)> done) {
  GtkBackend* b = gtk_of(app);
  GtkWin* w = b ? b->find(label) : nullptr;
  if (!w) return done(Error(fmt::format("window `{}` not found", label)));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  GdkFrameClock* clock = gw ? gdk_window_get_frame_clock(gw) : nullptr;
  if (!clock) return done(Error(fmt::format("window `{}` is not realized", label)));
  struct Job {
    std::string path;
    std::function<void(Result<FrameColours>)> done;
    std::string label;
    GtkBackend* backend;
    std::weak_ptr<int> alive;
    gulong handler = 0;
  };
  auto* job = new Job{png_path, std::move(done), std::string(label), b, b->alive()};
  job->handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer p) {
    auto* job = static_cast<Job*>(p);
    g_signal_handler_disconnect(c, job->handler);
    // Read once the paint has reached the screen, after this frame's handlers have run.
    post_to_main([job] {
      std::unique_ptr<Job> owned(job);
      GtkWin* w = owned->alive.lock() ? owned->backend->find(owned->label) : nullptr;
      GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
      if (!gw) return owned->done(Error("the window went away"));
      gdk_display_sync(gdk_window_get_display(gw));
      GdkPixbuf* px = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                 gdk_window_get_height(gw));
      if (!px) return owned->done(Error("the window's pixels could not be read"));
      auto pixel = [px](int x, int y) {
        x = std::clamp(x, 0, gdk_pixbuf_get_width(px) - 1);
        y = std::clamp(y, 0, gdk_pixbuf_get_height(px) - 1);
        const guchar* at = gdk_pixbuf_get_pixels(px) + y * gdk_pixbuf_get_rowstride(px) +
                           x * gdk_pixbuf_get_n_channels(px);
        return Rgb{at[0], at[1], at[2]};
      };
      GtkAllocation view;
      gtk_widget_get_allocation(GTK_WIDGET(w->view), &view);
      FrameColours colours{pixel(view.x + view.width / 2, view.y + view.height / 2), std::nullopt};
      colours.view_width = view.width;
      colours.view_height = view.height;
      colours.view.reserve(size_t(view.width) * size_t(view.height));
      for (int y = 0; y < view.height; ++y)
        for (int x = 0; x < view.width; ++x) colours.view.push_back(pixel(view.x + x, view.y + y));
      if (w->menu_bar) {
        // The menu bar's own ground: past its last item, at its right end.
        GtkAllocation bar;
        gtk_widget_get_allocation(w->menu_bar, &bar);
        colours.menu_bar = pixel(bar.x + bar.width - 3, bar.y + bar.height / 2);
      }
      GError* err = nullptr;
      bool saved = gdk_pixbuf_save(px, owned->path.c_str(), "png", &err, nullptr);
      g_object_unref(px);
      if (!saved) {
        std::string msg = err ? err->message : "the PNG file could not be written";
        if (err) g_error_free(err);
        return owned->done(Error(msg));
      }
      owned->done(colours);
    });
  }), job);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

}  // namespace nusk_platform::shell::gtk
