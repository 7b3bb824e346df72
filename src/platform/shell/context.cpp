/*
 * Assembles the application context from constants and can do so on a separate pthread.
 * generate_app_context fills identity, both window configurations, icon pixels and updater
 * settings, taking the deployment values from one static built on first use.
 * build_context_on_thread lends a job record on its own stack to the thread, joins it, then turns
 * the record into a value or an error. The context holds a plain pointer to the caller's
 * AssetTable, so that table must outlive it.
 */
#include "platform/shell/context.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <pthread.h>

#include <fmt/core.h>

namespace nusk_platform::shell {

#ifndef NUSK_APP_IDENTIFIER
#define NUSK_APP_IDENTIFIER "com.nusk-app.kivo"
#endif
#ifndef NUSK_UPDATER_ENDPOINT
#define NUSK_UPDATER_ENDPOINT ""
#endif
#ifndef NUSK_UPDATER_PUBKEY
#define NUSK_UPDATER_PUBKEY ""
#endif

const DeploymentSettings& deployment_settings() {
  static const DeploymentSettings s{NUSK_APP_IDENTIFIER, NUSK_UPDATER_ENDPOINT, NUSK_UPDATER_PUBKEY};
  return s;
}

// The result points into `windows`, so it dangles once that vector is changed or destroyed; with
// duplicate labels the first one wins.
const WindowConfig* AppContext::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

namespace {

// The default window icon: the brand dot, a disc shaded from #34d399 (top left) to #3b82f6
// (bottom right) on a transparent ground, with a soft edge.
std::vector<uint8_t> default_icon() {
  constexpr int n = 32;
  std::vector<uint8_t> px(n * n * 4);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Pixel centres lie at half coordinates, so columns 15 and 16 are 0.5 to either side of the
      // middle.
      double dx = x + 0.5 - n / 2.0, dy = y + 0.5 - n / 2.0;
      double d = std::sqrt(dx * dx + dy * dy);
      // Fully covered up to 13.5 from the middle, empty from 14.5 on; a distance of 14 gives 0.5,
      // an alpha of 128.
      double cover = std::clamp(14.5 - d, 0.0, 1.0);
      double t = (x + y) / (2.0 * (n - 1));
      uint8_t* p = &px[(y * n + x) * 4];
      p[0] = static_cast<uint8_t>(std::lround(0x34 + (0x3b - 0x34) * t));
      p[1] = static_cast<uint8_t>(std::lround(0xd3 + (0x82 - 0xd3) * t));
      p[2] = static_cast<uint8_t>(std::lround(0x99 + (0xf6 - 0x99) * t));
      p[3] = static_cast<uint8_t>(std::lround(255 * cover));
    }
  }
  return px;
}

}  // namespace

AppContext generate_app_context(const AssetTable& assets) {
  AppContext c;
  c.product_name = "NUSK - Dravel";
  c.version = "0.70.0";
  c.identifier = deployment_settings().identifier;
  c.package_name = "nusk-kivo";

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "NUSK - Dravel";
  main.size = {1400, 900};
  main.min_size = Size{900, 600};
  main.center = false;
  // Stays hidden until the close_splashscreen command shows it.
  main.visible = false;
  main.resizable = true;
  main.decorations = true;
  main.transparent = false;
  // The page colour from the first frame: the window shows before the UI has painted, and a
  // light default ground would flash there for the first second or two.
  main.background_color = Rgb{0x12, 0x12, 0x12};
  main.always_on_top = false;

  WindowConfig splash;
  splash.label = "splashscreen";
  splash.url = "splashscreen.html?app=dravel";
  splash.title = "NUSK - Dravel";
  splash.size = {400, 300};
  splash.center = true;
  splash.visible = true;
  splash.resizable = false;
  splash.decorations = false;
  splash.transparent = true;
  splash.always_on_top = true;

  c.windows = {main, splash};
  // Width and height must match the side used in default_icon, because the GTK backend derives the
  // row length as width * 4.
  c.icon_width = 32;
  c.icon_height = 32;
  c.icon_rgba = default_icon();
  if (!deployment_settings().updater_endpoint.empty())
    c.updater.endpoints.push_back(deployment_settings().updater_endpoint);
  c.updater.pubkey = deployment_settings().updater_pubkey;
  c.bundle_icons = {"icons/icon.icns",  "icons/32x32.png",      "icons/32x32@2x.png",
                    "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"};
  c.frontend_dist = "frontend";
  c.dev_url = "http://localhost:5174/";
  c.assets = &assets;
  return c;
}

namespace {
// Needs no lock: the creating thread leaves it alone between pthread_create and pthread_join.
struct ContextJob {
  const AssetTable* assets;
  std::optional<AppContext> result;
  std::string failure;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception that left a thread's start function would end the process, so it travels back as
  // text.
  try {
    job->result = generate_app_context(*job->assets);
  } catch (const std::exception& e) {
    job->failure = e.what();
  }
  return nullptr;
}
}  // namespace

nusk_core::Result<AppContext> build_context_on_thread(const AssetTable& assets) {
  ContextJob job{&assets, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Pthread calls return their error number instead of setting errno, so `rc` carries either
  // failure to strerror.
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return nusk_core::Error(
        fmt::format("failed to start the application-context thread: {}", std::strerror(rc)));
  // The thread writes into `job` on this stack frame, so the join must come before any return once
  // it runs.
  pthread_join(thread, nullptr);
  if (!job.result)
    return nusk_core::Error(fmt::format("failed to build the application context: {}", job.failure));
  return std::move(*job.result);
}

}  // namespace nusk_platform::shell
