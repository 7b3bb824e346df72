/*
 * Looks into the GTK backend's live windows for the desktop tests and drives them. Each function
 * that takes a window label finds its record through gtk_of and GtkBackend::find, so it belongs on
 * the main thread. Scripts, screenshots and frame captures finish later: their state sits in a
 * heap object that the completing callback takes over, and `done` then runs from the main loop. A
 * caller therefore has to keep the loop turning, for instance with iterate, until its callback has
 * run.
 */
#include "platform/shell/gtk/gtk_shell.hpp"

#include <algorithm>
#include <memory>

#include <fmt/core.h>

#include "platform/shell/gtk/gtk_backend.hpp"

// The inspection of windows the desktop tests use: what a window shows of its configuration, its
// page's answers to scripts, its pixels, and its menu items activated as a user would.
namespace nusk_platform::shell::gtk {

// Nothing is returned when the app runs on another backend or the label is unknown. The record
// mixes values asked of GTK with values taken from the stored configuration.
std::optional<WindowInfo> window_info(const AppHandle& app, std::string_view label) {
  GtkBackend* b = gtk_of(app);
  GtkWin* w = b ? b->find(label) : nullptr;
  if (!w) return std::nullopt;
  WindowInfo i;
  i.title = gtk_window_get_title(w->window);
  // The default size is the one requested for opening; gtk_window_get_size gives the current one,
  // which the window manager may have changed.
  gtk_window_get_default_size(w->window, &i.default_width, &i.default_height);
  gtk_window_get_size(w->window, &i.width, &i.height);
  if (w->config.min_size) {
    i.min_width = w->config.min_size->width;
    i.min_height = w->config.min_size->height;
  }
  i.visible = gtk_widget_get_visible(GTK_WIDGET(w->window));
  // A window has no GdkWindow before it is realized; both flags then keep their initial values.
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window))) {
    i.viewable = gdk_window_is_viewable(gw);
    i.iconified = (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  i.resizable = gtk_window_get_resizable(w->window);
  i.decorated = gtk_window_get_decorated(w->window);
  // Taken from the configuration, so it tells what was asked for and not what the window manager
  // granted.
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

// Passes the script's value to `done` as JSON text. A missing window is reported before this
// returns, every other outcome later from the main loop.
void evaluate(const AppHandle& app, std::string_view label, std::string script,
              std::function<void(Result<std::string>)> done) {
  GtkBackend* b = gtk_of(app);
  GtkWin* w = b ? b->find(label) : nullptr;
  if (!w) return done(Error(fmt::format("window `{}` not found", label)));
  // The C callback carries just one pointer, so the function moves to the heap; the unique_ptr
  // inside the callback frees it on both paths.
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
        // A value without a JSON form, such as undefined, yields no text and is reported as
        // "null".
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(v);
        (*f)(std::move(text));
      },
      cb);
}

// Writes the window as a PNG in two layers: the frame is read now, the page arrives with the
// asynchronous snapshot and is laid over it.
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
  // The allocation is relative to the window's GdkWindow, as the box around the view has none of
  // its own, so it also gives the place in the frame picture.
  gtk_widget_get_allocation(GTK_WIDGET(w->view), &alloc);
  auto* job = new Job{png_path, std::move(done),
                      gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                 gdk_window_get_height(gw)),
                      alloc};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        // Takes ownership back, so the job is freed on each return below; the frame picture is a
        // GObject and needs its own unref.
        std::unique_ptr<Job> job(static_cast<Job*>(p));
        GError* err = nullptr;
        cairo_surface_t* page = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
        if (!page) {
          std::string msg = err ? err->message : "no snapshot";
          if (err) g_error_free(err);
          if (job->frame) g_object_unref(job->frame);
          return job->done(Error(msg));
        }
        // Reading the frame can fail and leave null; the picture then takes the web view's size
        // and holds the page alone.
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
        // SOURCE replaces the pixels, alpha included, so transparent parts of the page stay
        // transparent in the PNG instead of showing the frame beneath.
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

// Runs one turn of the default main loop; without `block` it returns at once when nothing is
// ready.
void iterate(bool block) {
  // A blocking iteration returns after at most 20 ms, so callers can check their own conditions.
  guint tick = block ? g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr) : 0;
  bool fired = g_main_context_iteration(nullptr, block);
  (void)fired;
  // When another event ended the wait, the timer is still pending and must go, or such timers
  // would pile up. When it has fired it is already removed, hence the lookup before destroying it.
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

// Coordinates are relative to the web view and are clamped to it: in a view 400 wide, x = 450
// reads column 399. Without stored pixels the single page colour answers for every point.
Rgb FrameColours::at(int x, int y) const {
  if (view.empty()) return page;
  x = std::clamp(x, 0, view_width - 1);
  y = std::clamp(y, 0, view_height - 1);
  return view[size_t(y) * size_t(view_width) + size_t(x)];
}

// Reads the window's pixels from the screen after its next painted frame, in three steps: the
// frame clock's after-paint signal, a task posted to the main loop, then the reading and the PNG
// file.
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
    // Lets the posted task find out whether `backend` still exists before it uses that raw
    // pointer.
    std::weak_ptr<int> alive;
    gulong handler = 0;
  };
  auto* job = new Job{png_path, std::move(done), std::string(label), b, b->alive()};
  job->handler = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer p) {
    auto* job = static_cast<Job*>(p);
    // Disconnecting first makes this fire for one frame; a second call would post the same job
    // again and free it twice.
    g_signal_handler_disconnect(c, job->handler);
    // Read once the paint has reached the screen, after this frame's handlers have run.
    post_to_main([job] {
      std::unique_ptr<Job> owned(job);
      // The window is looked up afresh by label, as it may have closed between the paint and this
      // task.
      GtkWin* w = owned->alive.lock() ? owned->backend->find(owned->label) : nullptr;
      GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w->window)) : nullptr;
      if (!gw) return owned->done(Error("the window went away"));
      // Waits until the display server has handled the requests sent so far, so the drawing is in
      // place before the pixels are read.
      gdk_display_sync(gdk_window_get_display(gw));
      GdkPixbuf* px = gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw),
                                                 gdk_window_get_height(gw));
      if (!px) return owned->done(Error("the window's pixels could not be read"));
      // Rows are rowstride bytes apart, which may exceed width times channels, so the address must
      // not be computed from the width. Clamping keeps points of the view beyond the picture's
      // edge readable.
      auto pixel = [px](int x, int y) {
        x = std::clamp(x, 0, gdk_pixbuf_get_width(px) - 1);
        y = std::clamp(y, 0, gdk_pixbuf_get_height(px) - 1);
        const guchar* at = gdk_pixbuf_get_pixels(px) + y * gdk_pixbuf_get_rowstride(px) +
                           x * gdk_pixbuf_get_n_channels(px);
        return Rgb{at[0], at[1], at[2]};
      };
      GtkAllocation view;
      gtk_widget_get_allocation(GTK_WIDGET(w->view), &view);
      // The page colour is the pixel in the middle of the view; the loop below then stores the
      // whole view row by row, in the order FrameColours::at indexes it.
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
        // For a bar at x = 0 that is 900 wide this reads column 897, halfway down.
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
  // An idle window might paint no frame for a long time, so one is requested; the handler is
  // connected by then and cannot miss it.
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

}  // namespace nusk_platform::shell::gtk
