/*
 * Implements the shell's windows with GTK and WebKitGTK. start sets up the app scheme and icon and
 * creates one GtkWin per configured window; pages then load through on_scheme, navigate under
 * on_policy and send commands through on_message to the Runtime, whose answers return by
 * post_to_main. Window handles hold a label and post their requests, so GTK is touched on the main
 * thread while callers may be elsewhere. The mutex guards the window list alone; the menu maps
 * belong to the main thread. on_destroy takes a window out of all three and ends the loop after
 * the last one.
 */
#include "platform/shell/gtk/gtk_shell.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/json/json.hpp"
#include "core/log.hpp"
#include "platform/shell/acl.hpp"
#include "platform/shell/gtk/gtk_backend.hpp"
#include "platform/shell/headless.hpp"

namespace nusk_platform::shell::gtk {

namespace {

constexpr std::string_view kTarget = "nusk_platform::shell::gtk";

std::string app_url(std::string_view page) {
  return fmt::format("{}/{}", kAppOrigin, page);
}

// Only `s` is folded to lower case, so `prefix` must be given in lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (g_ascii_tolower(s[i]) != prefix[i]) return false;
  return true;
}

// "CmdOrCtrl+," and the like as a GTK accelerator.
std::string gtk_accelerator(std::string_view accel) {
  // "CmdOrCtrl+," splits at index 9 into "CmdOrCtrl" and ",", giving "<Control>comma". In "Ctrl++"
  // the second part starts on a plus sign, so the search moves one further, finds none, and the
  // part "+" gives "<Control>plus".
  std::string out;
  size_t start = 0;
  while (start <= accel.size()) {
    size_t plus = accel.find('+', start);
    if (plus == start) plus = accel.find('+', start + 1);  // a "+" key
    std::string_view part =
        accel.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    // Modifiers take GTK's bracket form and punctuation its key name; any other part, such as a
    // letter, passes through unchanged.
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
  // The error covers a failure to start the program, not what it does afterwards. No do-not-reap
  // flag is passed, so GLib collects the child itself.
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
  // The style context holds its own reference to the provider, so the local one is dropped.
  g_object_unref(css);
}

// The work area (the screen less panels and task bars) of the monitor a new window opens on:
// the primary monitor, else the first one.
std::optional<Size> work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Size{area.width, area.height};
}

// One process-wide slot, read by on_policy and replaced by set_link_opener.
std::function<void(const std::string&)>& link_opener() {
  static std::function<void(const std::string&)> opener = open_in_browser;
  return opener;
}

// Holds a label instead of a GtkWin, so a handle may outlive its window. The backend pointer is
// plain: no request may be made once the backend is gone.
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

}  // namespace

// Runs `task` on the GTK main loop (always deferred, from any thread).
void post_to_main(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  // Default priority puts the task level with ordinary events instead of behind redraws, and tasks
  // of equal priority run in the order posted. The destroy notify frees the function even if the
  // source is removed before it ran.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

GtkBackend::~GtkBackend() {
  // Destroying a window runs on_destroy, which locks mu_ and erases from windows_. The pointers
  // are therefore copied first and the lock released, or this would deadlock and break the
  // iteration.
  std::vector<GtkWindow*> left;
  {
    std::lock_guard lk(mu_);
    for (auto& [l, w] : windows_) left.push_back(w->window);
  }
  for (GtkWindow* w : left) gtk_widget_destroy(GTK_WIDGET(w));
}

std::shared_ptr<Window> GtkBackend::window(std::string_view label) {
  std::lock_guard lk(mu_);
  for (auto& [l, w] : windows_)
    if (l == label) return std::make_shared<GtkWindowHandle>(this, l);
  return nullptr;
}

// ---- app scheme ----------------------------------------------------------------------------

// The scheme is registered once per process on the default web context; it serves the table of
// the shell built last (one per process in the program, several in tests).
namespace {
// Not owned: start sets it, and the table must stay alive as long as pages may request files.
const AssetTable* g_assets = nullptr;
}  // namespace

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
  // The bytes move into a heap string that the GBytes frees with its last reference, so the stream
  // can read them after this function has returned, without another copy.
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
  // These drop the local references; the request and the stream hold their own for as long as they
  // need them.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- navigation ----------------------------------------------------------------------------

gboolean GtkBackend::on_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                               gpointer) {
  // FALSE leaves other decisions, such as those about responses, to WebKit's default handling.
  if (t != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      t != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  // App pages may load in the view they were requested from, but a new window is refused even for
  // them.
  if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && starts_with_ci(u, "nusk://")) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  // Anything else stays out of the web views. A link the user chose opens in the system browser
  // (only web and mail addresses, handed over as one argument, never through a shell).
  bool user_link = t == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                   webkit_navigation_action_get_navigation_type(action) ==
                       WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // A clicked https link goes to the opener and is then ignored here. The same address set by a
  // script is just ignored, because its navigation type is not a link click.
  if (user_link && (starts_with_ci(u, "https://") || starts_with_ci(u, "http://") ||
                    starts_with_ci(u, "mailto:")))
    link_opener()(std::string(u));
  webkit_policy_decision_ignore(d);
  return TRUE;
}

void GtkBackend::on_load(WebKitWebView*, WebKitLoadEvent e, gpointer p) {
  auto* win = static_cast<GtkWin*>(p);
  // A reload resets the flag, so scripts sent meanwhile wait for the new page instead of running
  // in the old one.
  if (e == WEBKIT_LOAD_STARTED) win->loaded = false;
  if (e != WEBKIT_LOAD_FINISHED) return;
  win->loaded = true;
  std::vector<std::string> scripts;
  // Emptied before running, so each waiting script runs for one load only.
  scripts.swap(win->pending);
  for (auto& s : scripts)
    webkit_web_view_evaluate_javascript(win->view, s.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

// ---- the bridge ----------------------------------------------------------------------------

gboolean GtkBackend::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer p) {
  // Returning TRUE tells WebKit that the reply is handled here, at once or later, which is why
  // every path returns it.
  auto* win = static_cast<GtkWin*>(p);
  const char* uri = webkit_web_view_get_uri(win->view);
  std::string origin = uri ? uri : "";
  // The address is read for each message, since the view may have navigated since the last one.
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
  // The context and the reply are borrowed from the signal but needed until the answer comes. The
  // posted task releases both references, so a call has to be answered exactly once.
  g_object_ref(jsc);
  webkit_script_message_reply_ref(reply);
  Resolver resolver([jsc, reply](bool ok, Value v) {
    // Both outcomes reach the page as JSON text with a single key, {"ok": ...} or {"err": ...}, so
    // the page has to look at the key to see a rejection.
    Value msg = Value::object();
    msg.as_object().push_back({ok ? "ok" : "err", std::move(v)});
    std::string text = nusk_core::json::to_string(msg);
    // The resolver may be used on a task's thread; the text is built there, while the script and
    // reply objects are touched on the main loop.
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
      // "args" may be absent or null and then becomes an empty object: {"cmd":
      // "list_audio_devices"} passes, while the same command with "args": [1] is refused as
      // malformed.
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

// Runs for every way a window closes: the title bar, a menu item, a handle's close and the
// backend's destructor.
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
  // These entries hold raw pointers to the window and its widgets, so they must go before either
  // is freed, or a later activate would use them.
  for (auto& [id, items] : b->menu_items_)
    std::erase_if(items, [&](const auto& item) { return item.first == win; });
  for (auto& [kind, items] : b->predefined_items_)
    std::erase_if(items, [&](const auto& item) { return item.first == win; });
  // Closing the last window ends the program's event loop.
  if (last && gone && gtk_main_level() > 0) gtk_main_quit();
  // Handlers with this GtkWin as their data may still run while GTK finishes the destruction, so
  // it is freed on a later turn of the loop. It becomes a shared_ptr because std::function accepts
  // only copyable captures.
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
      // The `+` turns a handler without captures into the plain function pointer GTK needs; the
      // window arrives as user data. An item's own label takes precedence over the default.
      auto add = [&](const char* default_label, auto on_activate) {
        w = gtk_menu_item_new_with_label(item.label.empty() ? default_label : item.label.c_str());
        g_signal_connect(w, "activate", G_CALLBACK(+on_activate), &win);
      };
      switch (item.kind) {
        case Predefined::None: {
          w = gtk_menu_item_new_with_label(item.label.c_str());
          using Target = std::pair<GtkBackend*, std::string>;
          // The handler needs both backend and id, so they travel in a heap pair that the
          // closure's notify deletes along with the connection. The id is copied, so the menu
          // description need not outlive the widgets.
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
            // A key of 0 means the text could not be parsed; the item then works without a
            // shortcut.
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
          // `continue` goes on to the next item, skipping the registration and append below, where
          // `w` would still be null.
          continue;  // no such thing on this desktop
        case Predefined::Quit:
          add("Quit", [](GtkMenuItem*, gpointer p) {
            // quit only posts its work, so this handler returns before the loop ends.
            static_cast<GtkWin*>(p)->backend->quit(0);
          });
          break;
// Pastes the command into the lambda's body, which keeps it free of captures as `add` requires.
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
          // Asks for closing the way the title bar's button does, through the delete event.
          add("Close Window", [](GtkMenuItem*, gpointer p) { gtk_window_close(static_cast<GtkWin*>(p)->window); });
          break;
      }
      // Own items are already stored under their id, and a separator has nothing to activate.
      if (item.kind != Predefined::None && item.kind != Predefined::Separator)
        predefined_items_[item.kind].push_back({&win, w});
      gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

// Sets everything up while the window is hidden and shows it last, so it first appears with its
// final size, style and state.
void GtkBackend::create_window(const WindowConfig& cfg, const Menu* menu) {
  auto owned = std::make_unique<GtkWin>();
  // The raw pointer stays valid when the unique_ptr later moves into windows_, so the signals
  // connected before that can carry it.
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
    // The flags tell GTK which fields of `geo` count; without the maximum flag its zero maximum is
    // ignored.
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
  // GTK sizes a window that cannot be resized by its request and disregards the default size set
  // above.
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
    // The visual has to be chosen before the window is realized. A screen without an alpha visual
    // returns null; `rgba` then stays false.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
      gtk_widget_set_visual(w, visual);
      win->rgba = true;
    }
    // Keeps GTK from painting the theme's background, which would cover the transparency.
    gtk_widget_set_app_paintable(w, TRUE);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The name must equal the detail of the signal below; pages reach it as
  // window.webkit.messageHandlers.nusk.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "nusk", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::nusk", G_CALLBACK(on_message), win);
  // The content manager can be given only at construction, hence g_object_new with properties. The
  // view takes its own reference.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                            "web-context", webkit_web_context_get_default(), nullptr));
  g_object_unref(ucm);
  win->view = WEBKIT_WEB_VIEW(view);
  if (cfg.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(win->view, &clear);
  } else if (cfg.background_color) {
    // GdkRGBA expects components from 0 to 1: 0x12 is 18, and 18 / 255 is about 0.07.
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
  // A window without decorations, such as the splash, gets no menu bar and so none of its
  // shortcuts.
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
  // Shows the content but not the window itself, which `visible` decides at the end.
  gtk_widget_show_all(box);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), win);
  {
    std::lock_guard lk(mu_);
    // Listed before the load begins, so a command from the page can already find its window by
    // label.
    windows_.emplace_back(cfg.label, std::move(owned));
  }
  webkit_web_view_load_uri(win->view, app_url(cfg.url).c_str());
  // Requested before the window is shown, so it need not appear at its normal size first.
  if (cfg.maximized) gtk_window_maximize(win->window);
  if (cfg.fullscreen) gtk_window_fullscreen(win->window);
  if (cfg.visible) gtk_widget_show(w);
}

Status GtkBackend::start(const AppContext& ctx, const Menu* menu) {
  // Comes before any window is created, because their pages are served from this table.
  g_assets = ctx.assets;
  // The pages are dark: the windows' own parts (the menu bar) take the theme's dark variant so
  // no light strip shines above them.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  WebKitWebContext* web = webkit_web_context_get_default();
  // Static because the default web context is shared by the whole process and takes a scheme just
  // once, however many backends are started.
  static bool scheme_registered = false;
  if (!scheme_registered) {
    webkit_web_context_register_uri_scheme(web, std::string(kAppScheme).c_str(), on_scheme, nullptr,
                                           nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
    // Secure puts the scheme on a level with https, so pages keep features limited to secure
    // origins; the second call lets it take part in cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kAppScheme).c_str());
    scheme_registered = true;
  }
  if (!ctx.icon_rgba.empty()) {
    // g_bytes_new copies the pixels, so the icon does not depend on the context's lifetime.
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

namespace {

// ---- window requests -----------------------------------------------------------------------

Status GtkWindowHandle::request(std::function<void(GtkWin&)> op) {
  // An unknown window is reported right away; success means only that the request was queued.
  if (!backend_->has(label_)) return Error(fmt::format("window `{}` is closed", label_));
  GtkBackend* b = backend_;
  post_to_main([b, alive = b->alive(), label = label_, op = std::move(op)] {
    // The backend or the window may have gone since posting. The token is tested before `b` is
    // used, and a vanished window drops the request silently.
    if (!alive.lock()) return;
    if (GtkWin* w = b->find(label)) op(*w);
  });
  return {};
}

Status GtkWindowHandle::eval(std::string script) {
  return request([script = std::move(script)](GtkWin& w) {
    // Tested inside the posted request, on the main thread where on_load sets the flag, so a
    // script is either queued before the load finishes or run after it.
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
    // Also raises a window that is already visible and asks for the focus.
    gtk_window_present(w.window);
  });
}

Status GtkWindowHandle::close() {
  // Destroys directly, without a delete event; on_destroy then does the bookkeeping.
  return request([](GtkWin& w) { gtk_widget_destroy(GTK_WIDGET(w.window)); });
}

}  // namespace

// Null when the app has no runtime or runs on another backend, such as the headless one.
GtkBackend* gtk_of(const AppHandle& app) {
  return app.runtime() ? dynamic_cast<GtkBackend*>(&app.runtime()->backend()) : nullptr;
}

Size first_window_size(Size wanted, std::optional<Size> min, Size area) {
  // The minimum wins over the room: 1400 x 900 with a minimum of 900 x 600 becomes 1280 x 720 in
  // an area of that size, but 900 x 600 in one of 800 x 500. Without a minimum the lower bound is
  // 0.
  auto fit = [](int want, int least, int room) { return std::max(least, std::min(want, room)); };
  return {fit(wanted.width, min ? min->width : 0, area.width), fit(wanted.height, min ? min->height : 0, area.height)};
}

bool display_reachable() {
  // GTK is initialised once per process and the outcome kept, so a display that appears later is
  // not noticed.
  static const bool ok = [] {
    // Has effect only before GTK is initialised, so it must stay ahead of gtk_init_check, which
    // reports a missing display instead of exiting.
    gtk_disable_setlocale();  // numbers are never read or written through the process locale
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return ok;
}

BackendFactory gtk_backend() {
  return [](const std::shared_ptr<Runtime>& rt) -> Result<std::unique_ptr<Backend>> {
    // Checked when the factory runs and not when it is obtained; it also makes sure GTK is
    // initialised before a backend exists.
    if (!display_reachable()) return Error("no display is reachable for the desktop windows");
    return std::unique_ptr<Backend>(std::make_unique<GtkBackend>(rt));
  };
}

BackendFactory desktop_or_headless() {
  return display_reachable() ? gtk_backend() : headless_backend();
}

void set_link_opener(std::function<void(const std::string&)> opener) {
  // An empty function restores the system browser, so a test can undo its replacement.
  link_opener() = opener ? std::move(opener) : open_in_browser;
}

}  // namespace nusk_platform::shell::gtk
