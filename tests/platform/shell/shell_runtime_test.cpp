// The headless shell: its windows, the set-up hook and event loop, the state manager, app events
// and the call pipeline.
#include <csignal>
#include <future>
#include <thread>

#include <pthread.h>

#include "core/log.hpp"
#include "platform/shell/shell_fixture.hpp"

namespace nusk_test {
namespace {

// Runs the shell without a real window system: the tests on the HeadlessShell fixture build an
// app, take its AppHandle and read back what each window recorded (visibility, scripts, status
// texts), while the plain tests use the context, the state manager and the resolver on their own.
// Calls of a page go in as an Invoke or through the fixture's call helper and come back as an
// Answer with a success flag and JSON text. Posted tasks wait for run to drive the loop, so tests
// that depend on them queue the work first and then call run.
TEST(ShellContext, WindowsAndIdentityOfTheCompiledInContext) {
  sh::AssetTable assets{};
  auto ctx = sh::build_context_on_thread(assets);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->product_name, "NUSK - Dravel");
  EXPECT_EQ(ctx->version, "0.70.0");
  EXPECT_EQ(ctx->package_name, "nusk-kivo");
  // The context keeps the address of the caller's table, not a copy, so assets has to outlive ctx.
  EXPECT_EQ(ctx->assets, &assets);
  // Asserted rather than expected, because the next lines index both windows.
  ASSERT_EQ(ctx->windows.size(), 2u);
  const sh::WindowConfig& m = ctx->windows[0];
  const sh::WindowConfig& s = ctx->windows[1];
  EXPECT_EQ(m.label, "main");
  EXPECT_EQ(m.url, "index.html");
  EXPECT_EQ(m.size, (sh::Size{1400, 900}));
  EXPECT_EQ(m.min_size, (sh::Size{900, 600}));
  EXPECT_FALSE(m.max_size);
  EXPECT_FALSE(m.visible);
  EXPECT_FALSE(m.center);
  EXPECT_TRUE(m.resizable && m.decorations && !m.transparent && !m.always_on_top);
  EXPECT_EQ(m.background_color, (sh::Rgb{0x12, 0x12, 0x12}));
  EXPECT_EQ(s.label, "splashscreen");
  EXPECT_EQ(s.url, "splashscreen.html?app=dravel");
  EXPECT_EQ(s.size, (sh::Size{400, 300}));
  EXPECT_FALSE(s.min_size);
  EXPECT_TRUE(s.visible && s.center && s.transparent && s.always_on_top);
  EXPECT_FALSE(s.resizable || s.decorations);
  EXPECT_FALSE(s.background_color);
  for (const auto& w : ctx->windows) {
    EXPECT_EQ(w.title, "NUSK - Dravel");
    EXPECT_TRUE(w.focus && w.shadow && w.closable && w.maximizable && w.minimizable && w.drag_drop);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_bottom || w.zoom_hotkeys || w.incognito);
  }
  // Four one-byte channels for each pixel: 32 x 32 x 4 = 4096 entries.
  EXPECT_EQ(ctx->icon_rgba.size(), 32u * 32u * 4u);
}

TEST_F(HeadlessShell, SplashShownMainHiddenUntilShown) {
  auto app = build();
  sh::AppHandle h = app->handle();
  EXPECT_EQ(h.window_labels(), (std::vector<std::string>{"main", "splashscreen"}));
  EXPECT_TRUE(window(h, "splashscreen").visible());
  EXPECT_FALSE(window(h, "main").visible());
  ASSERT_TRUE(h.get_window("splashscreen")->close().ok());
  // The lookup by label gives null after the close, yet the fixture's window helper still reaches
  // the recorded window, which lets the next check offer it a script.
  EXPECT_EQ(h.get_window("splashscreen"), nullptr);
  EXPECT_FALSE(window(h, "splashscreen").eval("x").ok()) << "a closed window takes no script";
  ASSERT_TRUE(h.get_window("main")->show().ok());
  EXPECT_TRUE(window(h, "main").visible());
}

TEST_F(HeadlessShell, StatusTextsAreReadFromJsonStringLiterals) {
  auto app = build();
  sh::AppHandle h = app->handle();
  auto splash = h.get_window("splashscreen");
  ASSERT_TRUE(splash->eval(R"(setStatus("Initializing Audio Engine"))").ok());
  ASSERT_TRUE(splash->eval(R"(setStatus("<b>it's</b> \"quoted\"\n"))").ok());
  // Not a setStatus call, so it is recorded as a script but adds no status text: three scripts,
  // two texts.
  ASSERT_TRUE(splash->eval("document.title").ok());
  EXPECT_EQ(window(h, "splashscreen").status_texts(),
            (std::vector<std::string>{"Initializing Audio Engine", "<b>it's</b> \"quoted\"\n"}));
  EXPECT_EQ(window(h, "splashscreen").scripts().size(), 3u);
  // Each text has to survive being written into a script and read back. The cases hold an
  // apostrophe, double quotes, a final backslash that would escape the closing quote if left as it
  // is, and U+2028, which older JavaScript takes as a line end inside a literal.
  for (std::string text : {"Loading Setlist", "it's <b>\"x\"</b>\\", "\u2028line"}) {
    EXPECT_EQ(sh::splash_status_text(sh::set_status_script(text)), text);
  }
  EXPECT_EQ(sh::set_status_script("it's"), R"(setStatus("it's"))");
  // Single quotes are fine in JavaScript but do not make a JSON string, so no text is found.
  EXPECT_EQ(sh::splash_status_text("setStatus('x')"), std::nullopt);
}

TEST_F(HeadlessShell, SetupRunsOnTheLoopThreadAndExitEndsTheLoop) {
  std::thread::id setup_thread, task_thread;
  sh::Builder b;
  b.setup([&](const sh::AppHandle& app) -> sh::Status {
    setup_thread = std::this_thread::get_id();
    // The handle is copied into the thread and into the task, since the hook's reference parameter
    // may be gone when they run. task_thread can stay a reference because run ends through this
    // very task's exit.
    std::thread([app, &task_thread] {
      app.post([app, &task_thread] {
        task_thread = std::this_thread::get_id();
        app.exit(7);
      });
    }).detach();
    return {};
  });
  auto app = build(std::move(b));
  // The code given to exit comes back as the result of run.
  EXPECT_EQ(app->run(), 7);
  EXPECT_EQ(setup_thread, std::this_thread::get_id());
  EXPECT_EQ(task_thread, std::this_thread::get_id());
}

TEST_F(HeadlessShell, TermSignalEndsTheLoopWhicheverThreadReceivesIt) {
  // A thread that existed before the backend (as libraries start their own at load time).
  std::promise<void> release;
  // A thread inherits its signal mask from its creator, so one started before build cannot have
  // picked up a mask set during build. It stays blocked on the future through both rounds, which
  // keeps its native handle a valid target.
  std::thread earlier([f = release.get_future()]() mutable { f.wait(); });
  for (bool to_other_thread : {false, true}) {
    SCOPED_TRACE(to_other_thread ? "signal to an earlier thread" : "signal to the loop's thread");
    auto app = build();
    sh::AppHandle h = app->handle();
    const pthread_t target = to_other_thread ? earlier.native_handle() : pthread_t{};
    // Posted, so that the signal is sent from inside the running loop; pthread_self is evaluated
    // in the task and therefore names the loop's thread.
    h.post([target, to_other_thread] { pthread_kill(to_other_thread ? target : pthread_self(), SIGTERM); });
    EXPECT_EQ(app->run(), 0);
  }
  // Has to come before join, which would otherwise wait forever for the blocked thread.
  release.set_value();
  earlier.join();
}

TEST_F(HeadlessShell, AsyncCommandsRunOnTheRegisteredSpawner) {
  std::vector<std::function<void()>> queued;
  sh::Builder b;
  // Keeps the task instead of running it, so the test decides when the command's work happens.
  b.spawner([&](std::function<void()> task) { queued.push_back(std::move(task)); });
  b.invoke_handler(sh::desktop_command_handler({}));
  auto app = build(std::move(b));
  std::optional<Answer> answer;
  sh::Invoke inv;
  inv.cmd = "list_audio_devices";
  inv.window_label = "main";
  inv.origin = "nusk://localhost/index.html";
  inv.resolver = sh::Resolver([&](bool ok, sh::Value v) { answer = Answer{ok, nusk_core::json::to_string(v)}; });
  app->handle().runtime()->handle_call(std::move(inv));
  // handle_call has only queued the work: the answer stays empty until the task is run by hand
  // below.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_FALSE(answer);
  queued[0]();
  EXPECT_EQ(answer, ok("[]"));
}

TEST_F(HeadlessShell, FailingSetupOrMenuFailsTheStart) {
  sh::Builder b;
  b.setup([](const sh::AppHandle&) -> sh::Status { return sh::Error("no"); });
  EXPECT_EQ(build(std::move(b))->run(), 1);
  sh::Builder m;
  m.menu([](const sh::AppHandle&) -> sh::Result<sh::Menu> { return sh::Error("menu failed"); });
  // A failing menu is reported by build itself, whereas the failing set-up above only shows as
  // exit code 1 from run. Hence the direct call to the builder here, to get at the error.
  auto app = std::move(m).build(sh::generate_app_context(no_assets()), sh::headless_backend());
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().message, "menu failed");
}

TEST(ShellState, EachTypeRegisteredOnce) {
  // Two types with the same layout, to show that entries are told apart by type and not by
  // content.
  struct A { int v; };
  struct B { int v; };
  sh::StateManager s;
  EXPECT_EQ(s.try_get<A>(), nullptr);
  EXPECT_TRUE(s.manage(std::make_shared<A>(A{1})));
  // The second A is refused and the first one kept, so the lookup below still finds 1 and not 2.
  EXPECT_FALSE(s.manage(std::make_shared<A>(A{2})));
  EXPECT_TRUE(s.manage(std::make_shared<B>(B{3})));
  EXPECT_EQ(s.try_get<A>()->v, 1);
  EXPECT_EQ(s.try_get<B>()->v, 3);
}

TEST(ShellResolver, AnsweredOnceAndDroppedCallsAreRefused) {
  std::vector<Answer> seen;
  {
    sh::Resolver r([&](bool ok, sh::Value v) { seen.push_back({ok, nusk_core::json::to_string(v)}); });
    // Copies share one answer state: once the copy has resolved, the late reject on r has no
    // effect and r counts as answered.
    sh::Resolver copy = r;
    copy.resolve(sh::Value::u64(1));
    r.reject("late");
    EXPECT_TRUE(r.answered());
  }
  { sh::Resolver dropped([&](bool ok, sh::Value v) { seen.push_back({ok, nusk_core::json::to_string(v)}); }); }
  // Two entries from three resolver objects: the shared pair answered once and adds nothing when
  // it goes out of scope, while the unanswered one reports an error as it is destroyed.
  EXPECT_EQ(seen, (std::vector<Answer>{ok("1"), err("The command was dropped without an answer")}));
}

TEST_F(HeadlessShell, EventsAndChannelsReachPagesAsJsonLiterals) {
  auto app = build();
  sh::AppHandle h = app->handle();
  ASSERT_TRUE(h.emit("show-about", sh::Value()).ok());
  // The text would end a single-quoted argument and start a new call; written as a JSON string it
  // stays data, as the expected script shows.
  ASSERT_TRUE(h.send_channel("main", 4, sh::Value::string("');alert(1)//")).ok());
  // The leading test of window.__nuskBridge makes the script do nothing in a page where the bridge
  // is not set up. An emitted event goes to both windows, a channel message only to the window
  // named.
  const std::string about =
      R"(window.__nuskBridge && window.__nuskBridge.dispatch({"event":"show-about","payload":null}))";
  EXPECT_EQ(window(h, "main").scripts(),
            (std::vector<std::string>{
                about,
                R"(window.__nuskBridge && window.__nuskBridge.dispatch({"channel":4,"payload":"');alert(1)//"}))"}));
  EXPECT_EQ(window(h, "splashscreen").scripts(), (std::vector<std::string>{about}));
  EXPECT_FALSE(h.send_channel("nowhere", 1, sh::Value()).ok());
}

TEST_F(HeadlessShell, PluginCallsOfThePages) {
  sh::Builder b;
  int restarts = 0;
  b.plugin(sh::process_plugin([&] {
    ++restarts;
    app_handle_.exit(0);
  }));
  auto app = build(std::move(b));
  sh::AppHandle h = app->handle();
  // The handle exists only after build, but the plugin has to be registered before it; the
  // callback therefore reads this fixture member when it finally runs.
  app_handle_ = h;
  EXPECT_EQ(call(h, "main", "plugin:window|title"), ok(R"("NUSK - Dravel")"));
  EXPECT_EQ(call(h, "main", "plugin:app|version"), ok(R"("0.70.0")"));
  EXPECT_EQ(call(h, "main", "plugin:process|restart"), ok("null"));
  EXPECT_EQ(restarts, 0) << "the restart runs on the event loop, after the answer";
  EXPECT_EQ(app->run(), 0);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(call(h, "main", "plugin:process|exit"), err("Command plugin:process|exit not allowed by ACL"));
  Answer first = call(h, "main", "plugin:event|listen", R"({"event":"show-about","target":{"kind":"Any"}})");
  Answer second = call(h, "main", "plugin:event|listen", R"({"event":"show-about","target":{"kind":"Any"}})");
  EXPECT_TRUE(first.ok && second.ok);
  // Two subscriptions to the same event get different ids, so one can be ended without the other.
  EXPECT_NE(first.json, second.json);
  EXPECT_EQ(call(h, "main", "plugin:event|unlisten", R"({"event":"show-about","eventId":1})"), ok("null"));
  EXPECT_EQ(call(h, "main", "plugin:event|emit", R"({"event":"x","payload":[1]})"), ok("null"));
  // The event was emitted by the main window's page and still arrives at the splash.
  EXPECT_EQ(window(h, "splashscreen").scripts().back(),
            R"(window.__nuskBridge && window.__nuskBridge.dispatch({"event":"x","payload":[1]}))");
  EXPECT_EQ(call(h, "main", "plugin:event|emit", R"({"payload":1})"),
            err("invalid args `event` for command `emit`: expected a string"));
  // This refusal has its own wording, distinct from the ACL's.
  EXPECT_EQ(call(h, "main", "plugin:tray|new"),
            err("Command plugin:tray|new is not available in this desktop shell"));
  // Permission depends on the calling window: main was given its title above, the splash is
  // refused the same command.
  EXPECT_EQ(call(h, "splashscreen", "plugin:window|title"),
            err("Command plugin:window|title not allowed by ACL"));
  EXPECT_EQ(call(h, "main", "plugin:dialog|open"), err("Command plugin:dialog|open not allowed by ACL"));
  // It depends on the page's origin too, even for the main window.
  EXPECT_EQ(call(h, "main", "plugin:window|title", "{}", "https://example.com/"),
            err("Command plugin:window|title not allowed by ACL"));
  EXPECT_EQ(call(h, "main", "close_splashscreen", "{}", "http://localhost:5174/"),
            err("Command close_splashscreen not allowed by ACL"))
      << "pages outside the app scheme reach no command";
  EXPECT_EQ(call(h, "main", "get_mixer_state"), err("Command get_mixer_state not found"))
      << "without a desktop-command handler";
}

}  // namespace
}  // namespace nusk_test
