// Embedded UI files: brotli round trip, lookup, fall-backs, content types, and the generated table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/shell/assets.hpp"
#include "platform/shell/embedded_ui.hpp"

namespace nusk_test {
namespace {

namespace sh = nusk_platform::shell;
namespace fs = std::filesystem;
using namespace std::string_literals;

// A table built the way the generator builds it: each file brotli-compressed, sorted by path.
class AssetFixture : public ::testing::Test {
 protected:
  // Keeps blobs_ and paths_ in step: entry i of one belongs to entry i of the other, which table()
  // relies on when it pairs them.
  void add(std::string path, std::string bytes) {
    blobs_.push_back(sh::brotli_compress(bytes, 5));
    paths_.push_back(std::move(path));
  }
  sh::AssetTable table() {
    // Starting from an empty files_ keeps a second call from listing the files twice.
    files_.clear();
    for (size_t i = 0; i < paths_.size(); ++i) files_.push_back({paths_[i], blobs_[i]});
    // Sorts by byte order, so "/_app/env.js" comes before "/about.html" because '_' is 0x5F and
    // 'a' is 0x61. Only files_ is reordered; paths_ and blobs_ keep their shared index.
    std::sort(files_.begin(), files_.end(), [](auto& a, auto& b) { return a.path < b.path; });
    return {files_};
  }
  void SetUp() override {
    add("/index.html", "<!doctype html><title>entry</title>");
    add("/about.html", "<p>about</p>");
    add("/docs/index.html", "<p>docs</p>");
    add("/_app/env.js", "export const env = {};");
    add("/_app/version.json", R"({"version":"1734190000000"})");
    add("/fonts/inter-latin-700-normal.woff2", woff2_);
    add("/logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
    // PNG bytes under an .svg name. The request table expects image/svg+xml for it, so here the
    // name must win over the signature.
    add("/fake.svg", png_);
    add("/img.png", png_);
    add("/photo.jpg", "\xFF\xD8\xFF\xE0jfif"s);
    add("/notes.txt", "plain");
    // The key holds the raw UTF-8 bytes of the accented letter; a request reaches it as
    // "/caf%C3%A9.js" after percent decoding.
    add("/caf\xC3\xA9.js", "cafe();");
  }
  // The s suffix keeps the zero bytes. Built from a plain literal, the string would end at the
  // first \x00, after the four letters "wOF2".
  const std::string woff2_ = "wOF2\x00\x01\x00\x00 font bytes \x00\xFF"s;
  const std::string png_ = "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s;
  std::vector<std::string> paths_;
  std::vector<std::vector<uint8_t>> blobs_;
  std::vector<sh::EmbeddedFile> files_;
};

TEST(ShellBrotli, RoundTripOfTextAndBinaryAndDamage) {
  std::string binary;
  // The largest product, 99999 * 7919 = 791892081, still fits in a 32-bit int. As 251 is prime,
  // the bytes run through all values from 0 to 250 before repeating, zero bytes included.
  for (int i = 0; i < 100000; ++i) binary.push_back(static_cast<char>((i * 7919) % 251));
  for (const std::string& s : {std::string(), "hello"s, binary}) {
    auto z = sh::brotli_compress(s);
    // Holds for the empty string too: an empty file still has a non-empty stream, so its blob
    // differs from having no data.
    ASSERT_FALSE(z.empty());
    EXPECT_EQ(sh::brotli_decompress(z), s);
  }
  auto z = sh::brotli_compress(binary);
  // Half a stream must give nullopt, not the part that could still be decoded.
  z.resize(z.size() / 2);
  EXPECT_EQ(sh::brotli_decompress(z), std::nullopt) << "a cut stream is not a file";
}

// Keys match byte for byte: a missing leading slash, another letter case or an empty table all
// give nullopt. Fall-backs belong to serve(), not to lookup().
TEST_F(AssetFixture, LookupByExactKey) {
  auto t = table();
  EXPECT_EQ(sh::lookup(t, "/_app/env.js"), "export const env = {};");
  EXPECT_EQ(sh::lookup(t, "/fonts/inter-latin-700-normal.woff2"), woff2_);
  EXPECT_EQ(sh::lookup(t, "_app/env.js"), std::nullopt);
  EXPECT_EQ(sh::lookup(t, "/_app/ENV.js"), std::nullopt);
  EXPECT_EQ(sh::lookup(t, "/zzz"), std::nullopt);
  EXPECT_EQ(sh::lookup(sh::AssetTable{}, "/index.html"), std::nullopt);
}

// Pins how serve() turns a request into a file. "/about" finds "/about.html", "/docs" finds
// "/docs/index.html", and a trailing slash is ignored. An unknown path gets the entry page, but
// the type still follows the requested name, so "/missing.css" returns the index bytes as
// text/css.
TEST_F(AssetFixture, RequestedPathsToFilesAndTypes) {
  auto t = table();
  const std::string index = "<!doctype html><title>entry</title>";
  struct Case {
    std::string request, bytes, type;
  } cases[] = {
      {"", index, "text/html"},
      {"/", index, "text/html"},
      {"/index.html", index, "text/html"},
      {"/editor", index, "text/html"},
      {"/editor/deep/link", index, "text/html"},
      {"/about", "<p>about</p>", "text/html"},
      {"/docs", "<p>docs</p>", "text/html"},
      {"/docs/", "<p>docs</p>", "text/html"},
      {"/_app/env%2Ejs", "export const env = {};", "text/javascript"},
      {"/_app/version.json/", R"({"version":"1734190000000"})", "application/json"},
      {"/fonts/inter-latin-700-normal.woff2", woff2_, "application/font-woff"},
      {"/logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"},
      {"/fake.svg", png_, "image/svg+xml"},
      {"/img.png", png_, "image/png"},
      {"/photo.jpg", "\xFF\xD8\xFF\xE0jfif"s, "image/jpeg"},
      {"/notes.txt", "plain", "text/plain"},
      {"/caf%C3%A9.js", "cafe();", "text/javascript"},
      {"/missing.css", index, "text/css"},
      {"/%FF.js", index, "text/javascript"},
  };
  for (const Case& c : cases) {
    auto a = sh::serve(t, c.request);
    // Must be an ASSERT, since the next checks dereference the result.
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->bytes, c.bytes) << c.request;
    EXPECT_EQ(a->content_type, c.type) << c.request;
  }
  EXPECT_FALSE(sh::serve(sh::AssetTable{}, "/")) << "without an entry page nothing is found";
}

// Scheme, host, port, query and fragment are dropped, and an address without a path becomes "/". A
// bare path such as "/x/y?z=1" is accepted as well.
TEST(ShellAssets, AddressesToPaths) {
  EXPECT_EQ(sh::uri_path("nusk://localhost/splashscreen.html?app=dravel"), "/splashscreen.html");
  EXPECT_EQ(sh::uri_path("nusk://localhost"), "/");
  EXPECT_EQ(sh::uri_path("nusk://localhost/a/b.js#x"), "/a/b.js");
  EXPECT_EQ(sh::uri_path("/x/y?z=1"), "/x/y");
  EXPECT_EQ(sh::uri_path("http://127.0.0.1:4000/"), "/");
}

// Malformed escapes stay as written, while bad UTF-8 becomes U+FFFD. A cut but well-begun sequence
// counts once: "%E2%82" gives one mark. Bytes that cannot continue a sequence count singly: in
// "%ED%A0%80", a surrogate, A0 may not follow ED, so three marks result. "%E9t" keeps the t,
// because it is not a continuation byte.
TEST(ShellAssets, PercentDecodingReplacesInvalidUtf8) {
  const std::string rep = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"%41b", "Ab"},
      {"%zz%4", "%zz%4"},
      {"%C3%A9", "\xC3\xA9"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%E9t", rep + "t"},
      {"%C0%AF", rep + rep},
      {"%ED%A0%80", rep + rep + rep},
      {"%E2%82", rep},
      {"%E2%82x", rep + "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(sh::percent_decode_lossy(c.in), c.out) << c.in;
}

TEST(ShellAssets, SignaturesAndExtensions) {
  EXPECT_EQ(sh::sniff_content_type("wOFF...."), "application/font-woff");
  EXPECT_EQ(sh::sniff_content_type("OTTO...."), "application/font-sfnt");
  EXPECT_EQ(sh::sniff_content_type("GIF89a.."), "image/gif");
  // The four bytes after RIFF are a size field containing zeros, hence the s suffix; "WEBP" must
  // be found at offset 8, behind them.
  EXPECT_EQ(sh::sniff_content_type("RIFF\x10\x00\x00\x00WEBPVP8 "s), "image/webp");
  EXPECT_EQ(sh::sniff_content_type("<!doctype html>"), std::nullopt);
  EXPECT_EQ(sh::sniff_content_type(""), std::nullopt);
  EXPECT_EQ(sh::extension_content_type("a/b.CSS"), "text/css");
  EXPECT_EQ(sh::extension_content_type("a.b/c"), "text/html") << "the last dot is in a folder name";
  EXPECT_EQ(sh::extension_content_type("noext"), "text/html");
  EXPECT_EQ(sh::extension_content_type("x.unknownkind"), "text/html");
}

// Binary mode keeps line ends untouched, so the result can be compared byte for byte. A file that
// cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ShellEmbeddedUi, GeneratedTableHoldsTheSplashPage) {
  fs::path splash = fs::path(NUSK_SOURCE_DIR) / "frontend/splashscreen.html";
  ASSERT_TRUE(fs::exists(splash));
  // The embedded page, once decompressed, must equal the source file exactly.
  EXPECT_EQ(sh::lookup(sh::embedded_ui(), "/splashscreen.html"), read(splash));
  auto a = sh::serve(sh::embedded_ui(), sh::uri_path("nusk://localhost/splashscreen.html?app=dravel"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->content_type, "text/html");
  for (const auto& f : sh::embedded_ui().files) {
    EXPECT_FALSE(f.path.starts_with("/node_modules/") || f.path.starts_with("/test/") ||
                 f.path == "/package.json")
        << f.path;
  }
}

TEST(ShellEmbeddedUi, GeneratorTakesAnyFolderAndLeavesOutTooling) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("nusk-embed-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const char* f : {"index.html", "fonts/a.woff2", "src/x.js", "node_modules/p/i.js",
                        "test/unit/t.js", "package.json", ".hidden", "src/.cache/c"}) {
    fs::create_directories((dir / "ui" / f).parent_path());
    // The file's content is its own relative path, so no two inputs are alike.
    std::ofstream(dir / "ui" / f) << f;
  }
  fs::path tool = fs::path(NUSK_BINARY_DIR) / "src/platform/shell/nusk-embed-ui";
  auto run = [&](const fs::path& ui, const fs::path& out) {
    std::string cmd = tool.string() + " '" + ui.string() + "' '" + out.string() + "'";
    return std::system(cmd.c_str());
  };
  ASSERT_EQ(run(dir / "ui", dir / "out.cpp"), 0);
  std::string out = read(dir / "out.cpp");
  // The quotes are part of the search text, so the whole key must appear as a string literal,
  // leading slash included.
  for (const char* present : {"\"/index.html\"", "\"/fonts/a.woff2\"", "\"/src/x.js\""})
    EXPECT_NE(out.find(present), std::string::npos) << present;
  for (const char* absent : {"node_modules", "/test/", "package.json", "hidden", ".cache"})
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  // A missing folder is not an error for the generator: it exits with 0 and writes an empty table.
  ASSERT_EQ(run(dir / "missing", dir / "empty.cpp"), 0);
  EXPECT_NE(read(dir / "empty.cpp").find("static const AssetTable table{};"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nusk_test
