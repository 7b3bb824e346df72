// The updater against a loopback HTTPS server: manifest reading, version rules, signature checks and
// the install that replaces the program only after every check passed.
#include "platform/shell/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/shell/shell_fixture.hpp"
#include "platform/shell/updater_fixture.hpp"

namespace nusk_test {
namespace {

namespace fs = std::filesystem;
namespace up = nusk_platform::shell::updater;
using ::testing::HasSubstr;

// Runs the updater's check and install steps against a local HTTPS server and looks at what ends
// up on disk. The fixture writes a small old program into a temporary folder, starts the server
// and points the configuration at both; a test then publishes a manifest with a signed package and
// calls the updater. Refusal tests compare error texts, so each shows which check stopped the
// update, and many also confirm that the old program is still alone in its folder. Two further
// groups check version ordering without a server and drive the updater as a plugin through a
// headless shell. Routes must be set before the updater is called, since both the manifest and the
// package come from them.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the manifest in one of two shapes: a flat one with url and signature at the top level, or
// one with an entry for each platform. The doubled braces are fmt escapes for single ones, so the
// six at the end of the second form print as three.
std::string manifest(std::string_view version, std::string_view url, std::string_view sig, bool per_platform = true) {
  if (!per_platform)
    return fmt::format(R"({{"version":"{}","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z","url":"{}","signature":"{}"}})",
                       version, url, sig);
  // The first platform entry carries an address and signature that cannot work, so an updater that
  // took the first entry instead of the matching one would fail the install tests.
  return fmt::format(
      R"({{"version":"{}","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z","platforms":{{)"
      R"("darwin-aarch64":{{"url":"https://example.invalid/x","signature":"x"}},)"
      R"("linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
      version, url, sig);
}

// Gives each test its own folder, key and server. The program lives in the subfolder app, apart
// from the certificates, keys and signatures that tests put in the parent folder, so counting the
// entries of app reveals a leftover download.
class Updater : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nusk-updater-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, which is why the path is held in a mutable
    // string and copied to dir_ only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "app");
    target_ = dir_ / "app" / "nusk";
    std::ofstream(target_, std::ios::binary) << kOld;
    // The install test expects this mode on the replaced file too, so an update that lost the
    // executable bits would be noticed.
    fs::permissions(target_, fs::perms(0755));
    // The server has to exist before the endpoint and CA file below can be filled in, because both
    // are asked from it.
    server_ = std::make_unique<LoopbackHttps>(dir_);
    config_.endpoints = {server_->url("/latest.json")};
    config_.pubkey = key_.pubkey();
    config_.current_version = "0.70.0";
    config_.install_path = target_;
    config_.ca_file = server_->ca_file();
  }
  void TearDown() override {
    // The server goes first, while its folder still exists. The error_code form of remove_all then
    // keeps a failed cleanup from throwing out of the teardown.
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Serves `package` and a manifest of `version` whose signature is `sig`.
  void publish(std::string_view version, const std::string& package, const std::string& sig, bool per_platform = true) {
    server_->route("/nusk-0.71.0.AppImage", {200, package, ""});
    server_->route("/latest.json", {200, manifest(version, server_->url("/nusk-0.71.0.AppImage"), sig, per_platform), ""});
  }

  // Checks and installs; the check must find the release.
  nusk_core::Status check_and_install() {
    auto r = up::check(config_);
    if (!r) return r.take_error();
    if (!*r) return nusk_core::Error("no update found");
    return up::download_and_install(config_, **r, progress_);
  }

  // The app folder holds the program and nothing else (no download left behind).
  void expect_untouched() {
    EXPECT_EQ(read_file(target_), kOld);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "app"), fs::directory_iterator()), 1);
  }

  static constexpr const char* kOld = "#!/bin/sh\necho old build\n";
  // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
  // and the E of ELF is one. The whole package is 15 + 300000 = 300015 bytes.
  const std::string package_ = std::string("\x7f" "ELF new build ") + std::string(300000, 'x');
  fs::path dir_, target_;
  MinisignKey key_;
  std::unique_ptr<LoopbackHttps> server_;
  up::Config config_;
  // Its callbacks stay unset except in the progress test, so the other installs run with no
  // listener.
  up::Progress progress_;
};

// Expects 1, 0 or -1 for newer, equal or older. Numbers compare as numbers: 0.70.10 is above
// 0.70.9 and rc.2 below rc.10, where text order would say the reverse. A pre-release sorts below
// its release, a word above a number, and a longer pre-release above its own prefix. Build
// metadata does not count, and a leading v is accepted.
TEST(UpdaterVersions, SemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  for (auto c : std::vector<Case>{{"0.71.0", "0.70.0", 1},
                                  {"0.70.0", "0.70.0", 0},
                                  {"0.69.9", "0.70.0", -1},
                                  {"0.70.10", "0.70.9", 1},
                                  {"1.0.0", "0.70.0", 1},
                                  {"v0.71.0", "0.70.0", 1},
                                  {"0.70.0-rc.1", "0.70.0", -1},
                                  {"0.70.0-rc.2", "0.70.0-rc.10", -1},
                                  {"0.70.0-alpha", "0.70.0-1", 1},
                                  {"0.70.0-rc.1", "0.70.0-rc.1.1", -1},
                                  {"0.70.0+build.7", "0.70.0", 0}}) {
    EXPECT_EQ(up::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
  // Malformed text gives no order at all, which is distinct from 0. If it compared as equal or
  // older, a broken manifest would look like having no update.
  for (auto bad : {"", "0.70", "0.70.x", "0.70.0-", "1..0", "0.70.0-rc..1", "latest"})
    EXPECT_EQ(up::compare_versions(bad, "0.70.0"), std::nullopt) << bad;
}

// Installs a correctly signed package with prehashed and legacy signatures and with both manifest
// shapes, then checks the file, its mode and the order and sums of the progress calls.
TEST_F(Updater, AGoodSignatureInstallsWithProgress) {
  struct Case {
    bool prehashed;
    bool per_platform;
  };
  for (auto c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(fmt::format("prehashed {} per platform {}", c.prehashed, c.per_platform));
    // Puts the old content back, since the previous round left the new package there and the
    // content check would otherwise pass without an install.
    std::ofstream(target_, std::ios::binary) << kOld;
    publish("0.71.0", package_, key_.sign(package_, {.prehashed = c.prehashed}), c.per_platform);
    auto release = up::check(config_);
    ASSERT_TRUE(release.ok()) << release.error().message;
    ASSERT_TRUE(release->has_value());
    EXPECT_EQ((*release)->version, "0.71.0");
    EXPECT_EQ((*release)->notes, "Fixes");
    uint64_t length = 0, received = 0;
    int started = 0, finished = 0;
    // The callbacks refer to this round's local counters, so they are set again in every round
    // before the install runs.
    progress_.started = [&](uint64_t n) { length = n, ++started; };
    progress_.chunk = [&](uint64_t n) {
      EXPECT_EQ(started, 1) << "Started comes before the first chunk";
      // Chunks are summed instead of counted, because how the transfer is split is not fixed; only
      // the total has to equal the package size.
      received += n;
    };
    progress_.finished = [&] { ++finished; };
    auto st = up::download_and_install(config_, **release, progress_);
    ASSERT_TRUE(st.ok()) << st.error().message;
    EXPECT_EQ(read_file(target_), package_);
    // The mask keeps the nine permission bits and leaves out the special ones, so exactly 0755 is
    // compared.
    EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "app"), fs::directory_iterator()), 1);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(length, package_.size());
    EXPECT_EQ(received, package_.size());
    EXPECT_EQ(finished, 1);
  }
}

// Each case breaks one thing and names the message of the check that has to catch it; the program
// must stay as it was every time.
TEST_F(Updater, ABadSignatureReplacesNothing) {
  MinisignKey other;
  std::string tampered = package_;
  // Index 100 lies in the run of x, past the 15-byte start, and flipping the lowest bit turns that
  // x (0x78) into y (0x79). The length stays the same, so only the signature can tell the
  // difference.
  tampered[100] ^= 1;
  struct Case {
    const char* name;
    std::string package;
    std::string sig;
    const char* error;
  };
  std::vector<Case> cases{
      {"tampered file", tampered, key_.sign(package_, {}), "signature does not match"},
      {"tampered file, legacy", tampered, key_.sign(package_, {.prehashed = false}), "signature does not match"},
      {"wrong key id", package_, key_.sign(package_, {.key_id = std::string("\1\2\3\4\5\6\7\x8")}),
       "not with the configured key"},
      {"another key with our id", package_, [&] {
         // The second key signs under the configured key's id. The id comparison therefore passes
         // and the refusal has to come from the signature itself, unlike in the case before.
         MinisignKey::SignOptions o;
         o.key_id = key_.id_bytes();
         return other.sign(package_, o);
       }(), "signature does not match"},
      {"tampered trusted comment", package_,
       key_.sign(package_, {.shown_trusted = "timestamp:1765700000\tfile:other.AppImage\thashed"}),
       "trusted comment does not match"},
      {"not a signature", package_, b64("untrusted comment: x\nAAAA\n"), "not a minisign signature"},
      {"not base64", package_, "%%%%", "not base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.71.0", c.package, c.sig);
    auto st = check_and_install();
    ASSERT_FALSE(st.ok());
    // The text is compared as well as the failure, because a refusal by some earlier check would
    // leave the intended one untested.
    EXPECT_THAT(st.error().message, HasSubstr(c.error));
    expect_untouched();
  }
}

// Covers an equal version, an older one and a pre-release of the running version, which sorts
// below it. The packages are correctly signed, so the version is the only ground for refusal.
TEST_F(Updater, AVersionNotNewerIsNeverInstalled) {
  for (auto version : {"0.70.0", "0.69.5", "0.70.0-rc.1"}) {
    SCOPED_TRACE(version);
    publish(version, package_, key_.sign(package_, {}));
    auto r = up::check(config_);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // Having nothing newer is a successful answer without a release, not an error.
    EXPECT_FALSE(r->has_value());
    // Asked directly, the install refuses before fetching anything.
    int before = server_->requests();
    // The release is put together by hand because check offers none here. This shows that the
    // install compares versions itself and does not rely on check having done so.
    up::Release old{version, "", "", server_->url("/nusk-0.71.0.AppImage"), key_.sign(package_, {}), {}};
    auto st = up::download_and_install(config_, old, progress_);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message, HasSubstr("is not newer than the running 0.70.0"));
    EXPECT_EQ(server_->requests(), before);
    expect_untouched();
  }
}

TEST_F(Updater, OversizedDownloadsAreRefused) {
  publish("0.71.0", package_, key_.sign(package_, {}));
  // Replaces the manifest just published with 1048577 spaces, one byte over the limit. The
  // expected message is about size, so the limit has to apply before the body is judged as JSON.
  server_->route("/latest.json", {200, std::string((1 << 20) + 1, ' '), ""});
  auto r = up::check(config_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "the release manifest is larger than 1048576 bytes");

  // Publishing again restores a proper manifest, so the second half gets past check and meets the
  // package limit, with 300015 bytes against 1000.
  publish("0.71.0", package_, key_.sign(package_, {}));
  config_.max_package_bytes = 1000;
  auto st = check_and_install();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "the update is larger than 1000 bytes");
  expect_untouched();
}

// A missing or unusable key has to stop both entry points with the same message, as does an empty
// endpoint list for check.
TEST_F(Updater, WithoutAUsableKeyUpdatesAreNotConfigured) {
  publish("0.71.0", package_, key_.sign(package_, {}));
  std::string zero_key =
      b64("untrusted comment: minisign public key 0\n" + b64("Ed" + std::string(40, '\0')) + "\n");
  for (std::string key : {std::string(), std::string("PLACEHOLDER"), zero_key}) {
    SCOPED_TRACE(key);
    config_.pubkey = key;
    auto r = up::check(config_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "updates are not configured");
    // Since check refuses to hand out a release here, one is built by hand to reach the install's
    // own test of the key.
    up::Release release{"0.71.0", "", "", server_->url("/nusk-0.71.0.AppImage"), key_.sign(package_, {}), {}};
    auto st = up::download_and_install(config_, release, progress_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "updates are not configured");
    expect_untouched();
  }
  // The good key is put back first, so the empty endpoint list is the only remaining cause of the
  // refusal.
  config_.pubkey = key_.pubkey();
  config_.endpoints.clear();
  auto r = up::check(config_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "updates are not configured");
}

TEST_F(Updater, OnlyVerifiedHttpsIsFetched) {
  publish("0.71.0", package_, key_.sign(package_, {}));
  // The first redirect leads from HTTPS down to plain HTTP and must fail, while the next one stays
  // on HTTPS and is followed.
  server_->route("/to-http", {302, "", fmt::format("http://127.0.0.1:{}/latest.json", server_->port())});
  server_->route("/to-https", {302, "", server_->url("/latest.json")});
  server_->route("/missing.json", {404, "", ""});
  server_->route("/none.json", {204, "", ""});

  config_.endpoints = {server_->url("/to-https")};
  auto redirected = up::check(config_);
  ASSERT_TRUE(redirected.ok()) << redirected.error().message;
  EXPECT_TRUE(redirected->has_value());

  // Status 204 means that the server has no release to offer, so check succeeds with an empty
  // result.
  config_.endpoints = {server_->url("/none.json")};
  auto none = up::check(config_);
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->has_value());

  // Another server's certificate is not trusted for this one.
  fs::create_directories(dir_ / "other");
  // This second server supplies only a CA file that does not match; the request in that case still
  // goes to the first server.
  LoopbackHttps other(dir_ / "other");
  struct Case {
    std::string endpoint;
    std::string ca_file;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{
           {fmt::format("http://127.0.0.1:{}/latest.json", server_->port()), server_->ca_file(), "must use HTTPS"},
           {server_->url("/to-http"), server_->ca_file(), "could not fetch the release manifest"},
           {server_->url("/latest.json"), other.ca_file(), "could not fetch the release manifest"},
           {server_->url("/missing.json"), server_->ca_file(), "answered 404"}}) {
    SCOPED_TRACE(c.endpoint);
    // Both the endpoint and the CA file are set in every round, so nothing carries over from the
    // case before.
    config_.endpoints = {c.endpoint};
    config_.ca_file = c.ca_file;
    auto r = up::check(config_);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message, HasSubstr(c.error));
  }

  // A package address that is not HTTPS is refused before anything is written.
  config_.ca_file = server_->ca_file();
  up::Release release{"0.71.0", "", "", fmt::format("http://127.0.0.1:{}/nusk-0.71.0.AppImage", server_->port()),
                      key_.sign(package_, {}), {}};
  auto st = up::download_and_install(config_, release, progress_);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message, HasSubstr("must use HTTPS"));
  expect_untouched();
}

TEST_F(Updater, ManifestErrorsAreClear) {
  struct Case {
    std::string body;
    const char* error;
  };
  // The cases get further step by step: unparsable text, JSON of the wrong kind, no version, an
  // unreadable version, and lastly a valid manifest without an entry for linux-x86_64, the
  // platform these tests expect.
  for (const auto& c : std::vector<Case>{
           {"{", "the release manifest is not valid JSON"},
           {"[]", "the release manifest is not a JSON object"},
           {R"({"notes":"x"})", "the release manifest has no version"},
           {R"({"version":"next"})", "the release manifest's version is not a version: next"},
           {R"({"version":"0.71.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
            "the release manifest has no package for linux-x86_64"}}) {
    SCOPED_TRACE(c.body);
    server_->route("/latest.json", {200, c.body, ""});
    auto r = up::check(config_);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message, HasSubstr(c.error));
  }
}

// Signatures made by the minisign tool itself verify, in both forms; a changed trusted comment does
// not. Skipped where the tool is not installed.
TEST_F(Updater, SignaturesOfTheMinisignToolVerify) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  fs::path pub = dir_ / "k.pub", sec = dir_ / "k.key", file = dir_ / "pkg", sig = dir_ / "pkg.minisig";
  // The temporary stream closes at the end of the statement, so the whole package is on disk
  // before the tool reads it.
  std::ofstream(file, std::ios::binary) << package_;
  // With -W the tool makes a key without a password; otherwise it would ask for one and hold up
  // the test.
  ASSERT_EQ(std::system(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1", pub.string(), sec.string())
                            .c_str()),
            0);
  // The updater takes the key as base64 of the whole key file, comment line included, so the
  // tool's output is wrapped before parsing.
  auto key = up::parse_public_key(b64(read_file(pub)));
  ASSERT_TRUE(key.ok()) << key.error().message;
  for (const char* legacy : {"", "-l"}) {
    SCOPED_TRACE(*legacy ? "legacy" : "prehashed");
    // Removing the earlier signature makes sure that the text read below was written in this
    // round.
    fs::remove(sig);
    ASSERT_EQ(std::system(fmt::format("minisign -S {} -s '{}' -m '{}' -t 'file:nusk' >/dev/null 2>&1", legacy,
                                      sec.string(), file.string())
                              .c_str()),
              0);
    std::string text = read_file(sig);
    auto st = up::verify_signature(*key, b64(text), package_);
    EXPECT_TRUE(st.ok()) << st.error().message;
    std::string changed = text;
    // Both texts are 9 characters long, so the layout is unchanged and the package signature still
    // holds. Only the second signature, which covers the trusted comment, can fail.
    changed.replace(changed.find("file:nusk"), 9, "file:evil");
    st = up::verify_signature(*key, b64(changed), package_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "the update's trusted comment does not match its signature");
  }
  // And the tool accepts what the test signer makes, so the tests above speak the real format.
  std::ofstream(dir_ / "ours.pub", std::ios::binary) << unb64(key_.pubkey());
  for (bool prehashed : {true, false}) {
    // The test signer returns the wrapped form, which is decoded here because the tool reads plain
    // signature files.
    std::ofstream(dir_ / "ours.minisig", std::ios::binary) << unb64(key_.sign(package_, {.prehashed = prehashed}));
    EXPECT_EQ(std::system(fmt::format("minisign -V -q -p '{}' -m '{}' -x '{}' >/dev/null 2>&1",
                                      (dir_ / "ours.pub").string(), file.string(), (dir_ / "ours.minisig").string())
                              .c_str()),
              0)
        << "prehashed " << prehashed;
  }
}

// The plugin as the page drives it: check answers the record, download_and_install reports progress
// on the page's channel and answers once the update is in place.
class UpdaterPlugin : public HeadlessShell {};

TEST_F(UpdaterPlugin, ChecksDownloadsAndReportsOnTheChannel) {
  std::string tmpl = (fs::temp_directory_path() / "nusk-updater-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  fs::path target = dir / "nusk";
  std::ofstream(target) << "old";
  {
    // The inner block ends the app and the server before the folder they use is removed at the
    // bottom.
    LoopbackHttps server(dir);
    MinisignKey key;
    std::string package(1000, 'n');
    server.route("/p", {200, package, ""});
    server.route("/latest.json", {200, manifest("0.71.0", server.url("/p"), key.sign(package, {}), false), ""});
    up::Config cfg;
    cfg.endpoints = {server.url("/latest.json")};
    cfg.pubkey = key.pubkey();
    cfg.current_version = "0.70.0";
    cfg.install_path = target;
    cfg.ca_file = server.ca_file();
    sh::Builder b;
    b.plugin(up::updater_plugin(cfg));
    auto app = build(std::move(b));
    sh::AppHandle h = app->handle();

    Answer checked = call(h, "main", "plugin:updater|check");
    ASSERT_TRUE(checked.ok) << checked.json;
    EXPECT_THAT(checked.json,
                ::testing::StartsWith(R"({"rid":1,"currentVersion":"0.70.0","version":"0.71.0",)"
                                      R"("date":"2026-12-01T00:00:00Z","body":"Fixes","rawJson":{"version":"0.71.0",)"));
    // Only handle 1 was given out, so 7 must be refused. Started being the first script below also
    // shows that this call sent nothing on the channel.
    EXPECT_EQ(call(h, "main", "plugin:updater|download_and_install", R"({"rid":7,"onEvent":{"__channel":3}})"),
              err("the update handle is not valid; check for updates again"));
    EXPECT_EQ(call(h, "main", "plugin:updater|download_and_install", R"({"rid":1,"onEvent":{"__channel":3}})"),
              ok("null"));
    EXPECT_EQ(read_file(target), package);
    auto scripts = window(h, "main").scripts();
    // The least possible is Started, one Progress and Finished.
    ASSERT_GE(scripts.size(), 3u);
    const std::string prefix = "window.__nuskBridge && window.__nuskBridge.dispatch(";
    EXPECT_EQ(scripts.front(), prefix + R"({"channel":3,"payload":{"event":"Started","data":{"contentLength":1000}}}))");
    EXPECT_EQ(scripts.back(), prefix + R"({"channel":3,"payload":{"event":"Finished"}}))");
    // Everything between the first and last script must be progress. Writing i + 1 < size avoids
    // subtracting from an unsigned size.
    for (size_t i = 1; i + 1 < scripts.size(); ++i)
      EXPECT_THAT(scripts[i], HasSubstr(R"("event":"Progress","data":{"chunkLength":)"));
    EXPECT_EQ(call(h, "main", "plugin:updater|download"),
              err("Command plugin:updater|download is not available in this desktop shell"));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace nusk_test
