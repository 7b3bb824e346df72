// The upload routes and the regions removal over the real router and server state, with a
// temporary HOME: stored names, replies, refusals (and that a refusal leaves the song folder as it
// was), exists/overwrite, symbolic links at the target, MIDI lengths, and regions with their
// RegionsLoaded broadcasts.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/http_support.hpp"
#include "core/log.hpp"
#include "support/midi_file_bytes.hpp"
#include "support/temp_home.hpp"
#include "show/state_test_support.hpp"
#include "server/api/upload_routes.hpp"
#include "server/http/router.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = nusk_ws_server::http;
using nusk_core::types::TempoSource;
using nusk_test_http::make_request;
using nusk_test_http::run_sync;

// Each test drives an in-process router whose handlers share one server state, then checks the
// reply, the files on disk, the log or the broadcast channel. Bodies come from form(), go through
// post() or send(), and run to completion before the call returns, so the disk can be inspected
// straight after. The fixture records the song folder once at set-up, and refusal tests compare
// against that record. Settings such as the tempo source or the active song are changed directly
// in the shared state between requests.
constexpr const char* kBoundary = "----nuskBoundary7MA4YWxk";

// A multipart body with one part (a file name only when given), and optionally a second one.
std::string form(const std::string& content, std::optional<std::string> filename = std::nullopt,
                 std::optional<std::string> second = std::nullopt) {
  // The delimiter is "--" followed by the boundary, so with a boundary that itself begins with
  // four dashes the line starts with six.
  std::string b = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"";
  // The name goes in unescaped, so a double quote in it would end the parameter early. An empty
  // string still writes filename="", which is a different case from leaving the parameter out.
  if (filename) b += "; filename=\"" + *filename + "\"";
  // The text stops right after the delimiter, without a line end, so that either another part's
  // headers or the closing "--" can follow.
  b += "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary;
  if (second) b += "\r\nContent-Disposition: form-data; name=\"f2\"; filename=\"second.wav\"\r\n\r\n" + *second + "\r\n--" + kBoundary;
  // The two dashes turn the last delimiter into the closing one. Without them the body would count
  // as unfinished.
  return b + "--\r\n";
}

// Copying by iterators keeps zero bytes, which MIDI headers and delta times contain.
std::string bytes(const smf_bytes::Bytes& b) { return std::string(b.begin(), b.end()); }

// The length is given because the header holds zero bytes: without it the string would end after
// five characters. Four for RIFF, four for the size field and eight for "WAVEfmt " make the 16.
const std::string kWav("RIFF\x24\x00\x00\x00WAVEfmt ", 16);

class UploadRoutes : public nusk_test::TempHome {
 protected:
  // The snapshot comes last, so whatever set-up itself stores belongs to the baseline. The song
  // has to be stored before it, because walking a folder that does not exist throws.
  void SetUp() override {
    TempHome::SetUp();
    nusk_test::store_active_song();
    rig_ = nusk_test::make_state();
    nusk_ws_server::api::bind_upload_routes(router_, rig_.state);
    made_ = song_tree();
  }

  // The target may carry a query string. The default content type names the same boundary that
  // form() writes, and a test that wants a mismatch passes its own.
  http::Response post(const std::string& target, std::string body,
                      std::string content_type = std::string("multipart/form-data; boundary=") + kBoundary) {
    auto req = make_request("POST", target);
    req.headers = {{"content-type", std::move(content_type)}};
    req.body = std::move(body);
    return run_sync(router_.handle(req));
  }
  // For requests that post() cannot express: another method, or a body marked as broken or too
  // large.
  http::Response send(http::Request req) { return run_sync(router_.handle(req)); }

  // This has to be the folder of the song that set-up stores as active, since every path check in
  // the tests is built on it.
  fs::path song() const { return nusk() / "songs" / "My Song"; }
  // Every file and folder in the song's folder, with the files' bytes.
  std::map<std::string, std::string> song_tree() const {
    // A map sorts the entries by relative path, so the order in which the file system lists them
    // cannot make two equal trees differ.
    std::map<std::string, std::string> out;
    // Folders are recorded too, with a marker in place of bytes, so a refused upload that left
    // just an empty "backtracks" behind would still be noticed.
    for (const auto& e : fs::recursive_directory_iterator(song()))
      out[fs::relative(e.path(), song()).string()] = e.is_directory() ? "<dir>" : read(e.path());
    return out;
  }
  // The song's folder holds what it held when the song was made, nothing more.
  void expect_song_folder_untouched() const { EXPECT_EQ(song_tree(), made_); }
  // The temporary folder holds nothing once a request has ended.
  void expect_no_temporary_files() const {
    // A missing folder passes as well as an empty one, because a request may be refused before any
    // temporary file is needed.
    const fs::path dir = nusk() / ".uploads";
    if (fs::exists(dir)) {
      EXPECT_TRUE(fs::is_empty(dir));
    }
  }
  // Access to the config is awaited, so the change runs in a small coroutine. The write guard is
  // released when that coroutine ends, before the test sends its next request. Passing nullopt
  // would take the tempo source away.
  void use_tempo(std::optional<TempoSource> src) {
    nusk_test::run_task([&]() -> nusk_ws_server::kit::Task<void> {
      auto cfg = co_await rig_.state->config.write();
      cfg->tempo_source = src;
    }());
  }

  nusk_test::StateRig rig_;
  http::Router router_;
  std::map<std::string, std::string> made_;
};

// The plain-text content type is checked for statuses other than 200 only.
void expect_text(const http::Response& r, uint16_t status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, body);
  if (status != 200) {
    EXPECT_EQ(r.header("content-type"), std::optional<std::string_view>("text/plain; charset=utf-8"));
  }
}

// The body is compared as a whole string, so field order, number format (0.0 rather than 0) and
// the absence of an "exists" field are all part of what is checked.
void expect_json(const http::Response& r, const std::string& body) {
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("content-type"), std::optional<std::string_view>("application/json"));
}

// Traced through the name: "(" becomes one underscore, ")" and "!" become two more, while spaces,
// letters and the dot stay.
TEST_F(UploadRoutes, AudioStoredUnderItsFilteredNameAndLogged) {
  nusk_core::LogCapture log;
  // The form carries a second file part. Only the first is stored, which the missing second.wav
  // below confirms.
  auto r = post("/api/audio/upload", form(kWav + "data", "My Song (take 2)!.wav", "never read"));
  expect_json(r, R"({"file_path":"backtracks/My Song _take 2__.wav"})");
  const fs::path stored = song() / "backtracks" / "My Song _take 2__.wav";
  EXPECT_EQ(read(stored), kWav + "data");
  EXPECT_FALSE(fs::exists(song() / "backtracks" / "second.wav"));
  EXPECT_EQ(fs::directory_iterator(song() / "backtracks")->path().filename(), "My Song _take 2__.wav");
  // The count is that of the part's content, not of the whole request: 16 header bytes plus the
  // four of "data" give 20.
  const std::string want = " INFO nusk_ws_server::api: Uploaded audio file: " + stored.string() + " (20 bytes)";
  const auto entries = log.entries();
  // The entry has to match in full, including the space before the level. On failure all captured
  // entries are printed.
  EXPECT_NE(std::find(entries.begin(), entries.end(), want), entries.end()) << want << "\n" << ::testing::PrintToString(entries);
  expect_no_temporary_files();
}

TEST_F(UploadRoutes, DefaultNamesForEachRoute) {
  // The regions route refuses an upload while no tempo source is set, so one is needed for its row
  // to reach the naming step.
  use_tempo(TempoSource{TempoSource::Manual{120, 4, 4}});
  const std::string midi = bytes(smf_bytes::file(480, {smf_bytes::end_of_track(0)}));
  struct Case {
    std::string target, content;
    std::optional<std::string> filename;
    std::string reply_prefix;
  };
  // No name, an empty name, "." and ".." all fall back to the route's default. "../x.wav" does
  // not: its slash is replaced, which leaves an ordinary file name inside backtracks. The
  // overwrite rows land on the track.wav that the first row stored.
  const std::vector<Case> cases = {
      {"/api/audio/upload", kWav, std::nullopt, R"({"file_path":"backtracks/track.wav")"},
      {"/api/audio/upload?overwrite=true", "ID3", "", R"({"file_path":"backtracks/track.wav")"},
      {"/api/audio/upload?overwrite=true", "ID3", ".", R"({"file_path":"backtracks/track.wav")"},
      {"/api/audio/upload?overwrite=true", "ID3", "..", R"({"file_path":"backtracks/track.wav")"},
      {"/api/midi/upload", midi, std::nullopt, R"({"file_path":"midi/track.mid")"},
      {"/api/uploads/regions", "#,Name\n", "", R"({"file_path":"regions.csv")"},
      {"/api/audio/upload", kWav, "../x.wav", R"({"file_path":"backtracks/.._x.wav")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.filename.value_or("(none)"));
    auto r = post(c.target, form(c.content, c.filename));
    EXPECT_EQ(r.status, 200) << r.body;
    // Only the start of the reply is compared, because the rest depends on the route: MIDI adds a
    // duration, regions add a count.
    EXPECT_EQ(r.body.substr(0, c.reply_prefix.size()), c.reply_prefix);
  }
  EXPECT_TRUE(fs::is_regular_file(song() / "backtracks" / "track.wav"));
  EXPECT_TRUE(fs::is_regular_file(song() / "backtracks" / ".._x.wav"));
  EXPECT_TRUE(fs::is_regular_file(song() / "midi" / "track.mid"));
  // The regions reply names the bare file, without the "regions/" folder it is stored in, whereas
  // audio and MIDI replies include their folder.
  EXPECT_TRUE(fs::is_regular_file(song() / "regions" / "regions.csv"));
}

TEST_F(UploadRoutes, RefusalsLeaveNoSongFolder) {
  const std::string read_error = "Failed to read upload: Error parsing `multipart/form-data` request";
  // It starts with the bytes of a real MIDI header, so a check of the first four bytes alone would
  // let it through.
  const std::string midi_text = "MThd? no, just text that claims to be MIDI";
  struct Case {
    std::string target;
    std::string body;
    std::string content_type;
    uint16_t status;
    std::string message;  // the whole body, or its beginning when it ends with "..."
  };
  // Most rows use the matching boundary, so their refusal comes from the body or the query. The
  // two rows with another content type are refused for the boundary.
  const std::string ct = std::string("multipart/form-data; boundary=") + kBoundary;
  // An empty body and a bare closing delimiter both mean "no file", while other text is a parse
  // error. In the cut row the first delimiter line takes 28 bytes, so 60 bytes end just before the
  // name parameter. No tempo source is set here, yet the row with the invalid byte gets the UTF-8
  // message: the text is checked before the tempo is looked for.
  const std::vector<Case> cases = {
      {"/api/audio/upload", std::string("--") + kBoundary + "--\r\n", ct, 400, "No file in upload"},
      {"/api/audio/upload", "", ct, 400, "No file in upload"},
      {"/api/audio/upload", "not multipart at all", ct, 400, read_error},
      {"/api/audio/upload", form(kWav).substr(0, 60), ct, 400, read_error},  // cut inside the headers
      {"/api/audio/upload", form("OggS....", "a.ogg"), ct, 400, "File must be WAV or MP3 format"},
      {"/api/audio/upload", form("RIF", "a.wav"), ct, 400, "File must be WAV or MP3 format"},
      {"/api/audio/upload", form(std::string("\xFF\xFB", 2), "a.mp3"), ct, 400, "File must be WAV or MP3 format"},
      {"/api/audio/upload", form(kWav), "multipart/form-data", 400, "Invalid `boundary` for `multipart/form-data` request"},
      {"/api/audio/upload", form(kWav), "text/plain", 400, "Invalid `boundary` for `multipart/form-data` request"},
      {"/api/audio/upload?overwrite=1", form(kWav), ct, 400, "Failed to deserialize query string: ..."},
      {"/api/audio/upload?overwrite=true&overwrite=false", form(kWav), ct, 400, "Failed to deserialize query string: ..."},
      {"/api/midi/upload", form(midi_text, "song.mid"), ct, 400, "Invalid MIDI file"},
      {"/api/midi/upload", form("", "empty.mid"), ct, 400, "Invalid MIDI file"},
      {"/api/uploads/regions", form("1,Intro,1.1,5.1,4.0,red\n", "r.csv"), ct, 400,
       "No tempo source configured. Set a BPM and time signature before uploading regions."},
      {"/api/uploads/regions", form("1,Caf\xE9,1.1,5.1,4.0,red\n", "r.csv"), ct, 400, "File is not valid UTF-8 text"},
  };
  // The rows share one fixture, and the folder is checked after each, so a file left by one row is
  // reported under that row's trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " -> " + c.message);
    auto r = post(c.target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    if (c.message.ends_with("...")) {
      // The three dots are only a marker and are cut from both sides before comparing. The text
      // after the colon is not pinned down.
      EXPECT_EQ(r.body.substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3));
    } else {
      EXPECT_EQ(r.body, c.message);
    }
    expect_song_folder_untouched();
    expect_no_temporary_files();
  }
}

// Without an active song (none named, or one the library does not hold) an upload has no folder
// to go to: 409, nothing stored, no song folder made.
TEST_F(UploadRoutes, WithoutAnActiveSongNothingIsStored) {
  // With a tempo set and valid content for each route, the missing song is the only reason left
  // for a refusal.
  use_tempo(TempoSource{TempoSource::Manual{120, 4, 4}});
  const std::string midi = bytes(smf_bytes::file(480, {smf_bytes::end_of_track(0)}));
  for (std::optional<std::string> active : {std::optional<std::string>{}, std::optional<std::string>{"gone"}}) {
    // The lock guard is a temporary that ends with this statement, so the index is not held while
    // the requests below run.
    rig_.state->song_index.lock_blocking()->setlist.active_song_id = active;
    for (const auto& [target, content] : std::vector<std::pair<std::string, std::string>>{
             {"/api/audio/upload", kWav}, {"/api/midi/upload", midi}, {"/api/uploads/regions", "1,Intro,1.1,5.1,4.0,red\n"}}) {
      SCOPED_TRACE(target + " with active song " + active.value_or("(none)"));
      expect_text(post(target, form(content, "x")), 409, "No song is active: load a song before uploading");
    }
  }
  expect_song_folder_untouched();
  // The one entry is the fixture's own song. A folder made for "gone" would raise the count to
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(nusk() / "songs"), {}), 1);
  expect_no_temporary_files();
}

TEST_F(UploadRoutes, BodyCutShortOrOverTheLimitLeavesNoFile) {
  // The connection broke inside the part's content.
  auto cut = make_request("POST", "/api/audio/upload");
  cut.headers = {{"content-type", std::string("multipart/form-data; boundary=") + kBoundary}};
  // The whole form is over 200000 bytes long, so the first 150000 hold the headers and part of the
  // content but no closing delimiter.
  cut.body = form(kWav + std::string(200000, 'x'), "cut.wav").substr(0, 150000);
  cut.body_error = "partial message";
  auto r = send(cut);
  expect_text(r, 400, "Failed to read upload: Error parsing `multipart/form-data` request");

  // The announced length is over the route's limit.
  auto big = make_request("POST", "/api/midi/upload");
  big.headers = {{"content-type", std::string("multipart/form-data; boundary=") + kBoundary}};
  // No body is given at all: the flag alone has to bring about the refusal.
  big.body_too_large = true;
  r = send(big);
  expect_text(r, 400, "Failed to read upload: Error parsing `multipart/form-data` request");

  // A body that grows past the limit while it is read (regions: 10 MiB).
  r = post("/api/uploads/regions", form(std::string(10 * 1024 * 1024, '#'), "big.csv"));
  expect_text(r, 400, "Failed to read upload: Error parsing `multipart/form-data` request");

  expect_song_folder_untouched();
  expect_no_temporary_files();
}

TEST_F(UploadRoutes, ExistsAndOverwrite) {
  // An assertion that stops the test, since the following steps all need this file to be there.
  ASSERT_EQ(post("/api/audio/upload", form(kWav + "first", "a.wav")).status, 200);
  const fs::path file = song() / "backtracks" / "a.wav";

  auto r = post("/api/audio/upload", form(kWav + "second", "a.wav"));
  // A taken name is not an error: the status stays 200, "exists" tells the client that nothing was
  // written, and the first content remains.
  expect_json(r, R"({"file_path":"backtracks/a.wav","exists":true})");
  EXPECT_EQ(read(file), kWav + "first");

  // Content that is no audio is refused before the name is looked at.
  r = post("/api/audio/upload", form("text", "a.wav"));
  expect_text(r, 400, "File must be WAV or MP3 format");

  r = post("/api/audio/upload?overwrite=true", form(kWav + "second", "a.wav"));
  expect_json(r, R"({"file_path":"backtracks/a.wav"})");
  EXPECT_EQ(read(file), kWav + "second");

  // An explicit false behaves like leaving the parameter out. The file keeps the content of the
  // last successful overwrite.
  r = post("/api/audio/upload?overwrite=false", form(kWav + "third", "a.wav"));
  expect_json(r, R"({"file_path":"backtracks/a.wav","exists":true})");
  EXPECT_EQ(read(file), kWav + "second");

  // A folder of that name counts as an existing entry.
  fs::create_directories(song() / "backtracks" / "dir.wav");
  r = post("/api/audio/upload", form(kWav, "dir.wav"));
  expect_json(r, R"({"file_path":"backtracks/dir.wav","exists":true})");
  expect_no_temporary_files();
}

// With the temporary folder on another file system (a memory file system) the file cannot be
// renamed into place: it is copied to a temporary file beside the target and renamed from there,
// with the same exists/overwrite answers, and no temporary file stays on either side.
TEST_F(UploadRoutes, AcrossFileSystemsTheCopyIsRenamedIntoPlace) {
  // mkdtemp replaces the six X characters in this very string, so from then on it holds the real
  // folder name.
  std::string other = "/dev/shm/nusk-uploads-XXXXXX";
  struct stat shm{}, home{};
  // Equal device numbers mean a single file system, where a plain rename would do and the copy
  // would not be exercised. The folder is created by the last condition, so a skip leaves nothing
  // behind in /dev/shm.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(home_.c_str(), &home) != 0 || shm.st_dev == home.st_dev ||
      !::mkdtemp(other.data()))
    GTEST_SKIP() << "no second file system at /dev/shm";
  fs::create_directories(nusk());
  // The link has to be in place before the first upload, so that temporary files written under
  // .uploads land on the other file system.
  fs::create_directory_symlink(other, nusk() / ".uploads");
  const fs::path folder = song() / "backtracks";
  // Comparing the complete listing also catches a temporary copy left beside the target, whatever
  // its name.
  auto only_the_target = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names == std::vector<std::string>{"a.wav"};
  };

  std::string content = kWav;
  // Growing the string keeps its first 16 bytes, so it still passes as WAV. The 3145733 bytes are
  // no round block size, so a copy made in blocks ends with a short one. Each '\r' could also
  // begin a delimiter line and has to come through as content.
  content.resize(3 * 1024 * 1024 + 5, '\r');
  expect_json(post("/api/audio/upload", form(content, "a.wav")), R"({"file_path":"backtracks/a.wav"})");
  EXPECT_EQ(read(folder / "a.wav"), content);
  EXPECT_TRUE(only_the_target());
  expect_json(post("/api/audio/upload", form(kWav + "second", "a.wav")),
              R"({"file_path":"backtracks/a.wav","exists":true})");
  EXPECT_EQ(read(folder / "a.wav"), content);
  // The replacement is a new file renamed over the old one, never the old one rewritten: a reader
  // that has the old file open goes on reading it whole.
  std::ifstream old_reader(folder / "a.wav", std::ios::binary);
  expect_json(post("/api/audio/upload?overwrite=true", form(kWav + "second", "a.wav")),
              R"({"file_path":"backtracks/a.wav"})");
  EXPECT_EQ(read(folder / "a.wav"), kWav + "second");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_reader), {}), content);
  EXPECT_TRUE(only_the_target());
  EXPECT_TRUE(fs::is_empty(other));
  // This folder lies outside the temporary HOME, so it is removed here by hand.
  fs::remove_all(other);
}

// Two links are tried, one to an existing file and one to nothing. Without overwrite both simply
// count as taken names, even the dangling one. With overwrite both are refused instead of being
// followed or replaced.
TEST_F(UploadRoutes, SymbolicLinkAtTheTargetIsLeftUntouched) {
  const fs::path outside = home_ / "outside.wav";
  write(outside, "original");
  fs::create_directories(song() / "backtracks");
  const fs::path link = song() / "backtracks" / "evil.wav";
  fs::create_symlink(outside, link);
  const fs::path dangling = song() / "backtracks" / "dangling.wav";
  fs::create_symlink(home_ / "nowhere.wav", dangling);

  auto r = post("/api/audio/upload", form(kWav, "evil.wav"));
  expect_json(r, R"({"file_path":"backtracks/evil.wav","exists":true})");
  r = post("/api/audio/upload?overwrite=true", form(kWav, "evil.wav"));
  // Error 40 is ELOOP on Linux. There is no loop of links here: the error is the answer to finding
  // a link at the target. Its number and wording tie this check to Linux.
  expect_text(r, 500, "Failed to save audio file: Too many levels of symbolic links (os error 40)");
  r = post("/api/audio/upload?overwrite=true", form(kWav, "dangling.wav"));
  expect_text(r, 500, "Failed to save audio file: Too many levels of symbolic links (os error 40)");
  r = post("/api/audio/upload", form(kWav, "dangling.wav"));
  expect_json(r, R"({"file_path":"backtracks/dangling.wav","exists":true})");

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), outside);
  EXPECT_EQ(read(outside), "original");
  EXPECT_TRUE(fs::is_symlink(dangling));
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(home_ / "nowhere.wav"));

  // A link named like a MIDI upload is not read through for the stored file's length either.
  fs::create_directories(song() / "midi");
  fs::create_symlink(outside, song() / "midi" / "evil.mid");
  // No overwrite is asked for, yet this is a 500 and not an "exists" answer: for a taken MIDI name
  // the reply carries the stored file's length, and that would mean opening the link.
  r = post("/api/midi/upload", form(bytes(smf_bytes::file(480, {smf_bytes::end_of_track(0)})), "evil.mid"));
  expect_text(r, 500, "Failed to parse MIDI file: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read(outside), "original");
  expect_no_temporary_files();
}

TEST_F(UploadRoutes, MidiLengths) {
  using namespace smf_bytes;
  // 120 bpm before any tempo event: 480 ticks are half a second.
  const std::string two_and_a_half = bytes(file(480, {cat({ev(0, {0x90, 60, 100}), ev(480, {0x80, 60, 0}), end_of_track(1920)})}));
  // Everything happens at tick 0, so the length is zero. That is a valid file, and the reply
  // writes it as 0.0.
  const std::string at_zero = bytes(file(96, {cat({ev(0, {0x90, 60, 100}), end_of_track(0)})}));
  // 60 bpm, two tracks: the later track end decides.
  const std::string sixty = bytes(file(100, {cat({set_tempo(0, 1000000), end_of_track(100)}), cat({end_of_track(300)})}));

  nusk_core::LogCapture log;
  auto r = post("/api/midi/upload", form(two_and_a_half, "song.mid"));
  expect_json(r, R"({"file_path":"midi/song.mid","duration_secs":2.5})");
  const std::string want = " INFO nusk_ws_server::api: Uploaded MIDI file: " + (song() / "midi" / "song.mid").string() + " (2.5s)";
  const auto entries = log.entries();
  EXPECT_NE(std::find(entries.begin(), entries.end(), want), entries.end()) << want << "\n" << ::testing::PrintToString(entries);
  expect_json(post("/api/midi/upload", form(at_zero, "zero.mid")), R"({"file_path":"midi/zero.mid","duration_secs":0.0})");
  expect_json(post("/api/midi/upload", form(sixty, "sixty.mid")), R"({"file_path":"midi/sixty.mid","duration_secs":3.0})");

  // Another file under a stored name: the answer gives the stored file's length.
  r = post("/api/midi/upload", form(sixty, "song.mid"));
  expect_json(r, R"({"file_path":"midi/song.mid","duration_secs":2.5,"exists":true})");
  EXPECT_EQ(read(song() / "midi" / "song.mid"), two_and_a_half);
  // Now the upload replaces the stored file, so the length is that of the new content, 3.0 instead
  // of 2.5, and "exists" is gone from the reply.
  r = post("/api/midi/upload?overwrite=true", form(sixty, "song.mid"));
  expect_json(r, R"({"file_path":"midi/song.mid","duration_secs":3.0})");
  EXPECT_EQ(read(song() / "midi" / "song.mid"), sixty);
}

TEST_F(UploadRoutes, UntimeableMidiIsRefusedBeforeAnythingIsStored) {
  using namespace smf_bytes;
  // A time division of 0 with an event after the start cannot be timed.
  const std::string untimeable = bytes(file(0, {cat({ev(0, {0x90, 60, 100}), end_of_track(10)})}));
  auto r = post("/api/midi/upload", form(untimeable, "zero-division.mid"));
  expect_text(r, 400, "Invalid MIDI file");
  expect_song_folder_untouched();
  expect_no_temporary_files();
}

TEST_F(UploadRoutes, RegionsWithAManualTempo) {
  use_tempo(TempoSource{TempoSource::Manual{120, 4, 4}});
  // A receiver gets only what is sent after it subscribes, so this has to come before the upload.
  auto rx = rig_.state->broadcast_tx.subscribe();
  // The rows are out of order to show that regions are sorted by start. At 120 bpm in 4/4 a bar
  // lasts 2 seconds, so position 5.1 is four bars in, 8 seconds, and 9.1 is 16 seconds.
  const std::string csv = "#,Name,Start,End,Length,Color\n2,Verse,5.1,9.1,4.0,blue\n1,Intro,1.1,5.1,4.0,red\n";
  auto r = post("/api/uploads/regions", form(csv, "set list.csv"));
  // Unlike the audio and MIDI replies, this one states "exists" even when it is false. The count
  // of 2 leaves out the header row.
  expect_json(r, R"({"file_path":"set list.csv","region_count":2,"exists":false})");
  EXPECT_EQ(read(song() / "regions" / "set list.csv"), csv);
  const std::string loaded =
      R"({"type":"RegionsLoaded","regions":[{"name":"Intro","start_secs":0.0,"end_secs":8.0,"color":"red"},)"
      R"({"name":"Verse","start_secs":8.0,"end_secs":16.0,"color":"blue"}]})";
  auto msg = rx.try_recv();
  ASSERT_EQ(msg.status, nusk_ws_server::BroadcastRx::Status::Ok);
  EXPECT_EQ(*msg.value->as_text()->text, loaded);
  // The values are copied out inside the coroutine, so the checks below run without holding the
  // config or the regions.
  auto running = nusk_test::run_task([&]() -> nusk_ws_server::kit::Task<std::pair<std::optional<std::string>, size_t>> {
    auto cfg = co_await rig_.state->config.read();
    auto regions = co_await rig_.state->regions.read();
    co_return std::make_pair(cfg->regions_file, regions->size());
  }());
  EXPECT_EQ(running.first, "set list.csv");
  EXPECT_EQ(running.second, 2u);

  // Another list under the same name: counted, not stored, not applied, not announced.
  r = post("/api/uploads/regions", form("1,Only,1.1,2.1,1.0,red\n", "set list.csv"));
  // The count is that of the list just sent, 1, not of the stored one, which still has 2.
  expect_json(r, R"({"file_path":"set list.csv","region_count":1,"exists":true})");
  EXPECT_EQ(rx.try_recv().status, nusk_ws_server::BroadcastRx::Status::Empty);
  EXPECT_EQ(read(song() / "regions" / "set list.csv"), csv);

  r = post("/api/uploads/regions?overwrite=true", form("# comments only\n\n", "set list.csv"));
  // "exists" is false although a file of that name was there: it means that the upload was held
  // back, not that the name was new. A list without regions is accepted, and the empty list is
  // announced.
  expect_json(r, R"({"file_path":"set list.csv","region_count":0,"exists":false})");
  msg = rx.try_recv();
  ASSERT_EQ(msg.status, nusk_ws_server::BroadcastRx::Status::Ok);
  EXPECT_EQ(*msg.value->as_text()->text, R"({"type":"RegionsLoaded","regions":[]})");

  // A tempo of 0 is the CSV reader's error.
  use_tempo(TempoSource{TempoSource::Manual{0, 4, 4}});
  r = post("/api/uploads/regions", form(csv, "other.csv"));
  EXPECT_EQ(r.status, 400);
  // The prefix is 29 characters long. The reader's own wording after it is left open.
  EXPECT_EQ(r.body.substr(0, 29), "Failed to parse regions CSV: ");
  EXPECT_FALSE(fs::exists(song() / "regions" / "other.csv"));
}

TEST_F(UploadRoutes, RegionsWithAnUnloadedMidiTempoMap) {
  // The source names a MIDI file whose tempo map has not been loaded into the state. That gives a
  // different message from having no source at all, but is just as final: nothing is stored.
  use_tempo(TempoSource{TempoSource::MidiFile{"tempo.mid"}});
  auto r = post("/api/uploads/regions", form("1,Intro,1.1,5.1,4.0,red\n", "r.csv"));
  expect_text(r, 400, "Failed to parse regions CSV: MIDI tempo map not loaded for regions");
  expect_song_folder_untouched();
}

TEST_F(UploadRoutes, RegionsRemoval) {
  use_tempo(TempoSource{TempoSource::Manual{120, 4, 4}});
  ASSERT_EQ(post("/api/uploads/regions", form("1,Intro,1.1,5.1,4.0,red\n", "r.csv")).status, 200);
  // Subscribing after the upload keeps its broadcast out of this receiver, so the first message is
  // the removal's.
  auto rx = rig_.state->broadcast_tx.subscribe();
  // The second round removes when nothing is loaded any more. It has to answer the same and
  // announce the empty list again.
  for (int i = 0; i < 2; ++i) {
    auto r = send(make_request("DELETE", "/api/regions"));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    // A 204 has no body, so it must not declare a content type either.
    EXPECT_FALSE(r.header("content-type"));
    auto msg = rx.try_recv();
    ASSERT_EQ(msg.status, nusk_ws_server::BroadcastRx::Status::Ok);
    EXPECT_EQ(*msg.value->as_text()->text, R"({"type":"RegionsLoaded","regions":[]})");
  }
  auto regions_file = nusk_test::run_task([&]() -> nusk_ws_server::kit::Task<std::optional<std::string>> {
    auto cfg = co_await rig_.state->config.read();
    co_return cfg->regions_file;
  }());
  // Removal clears the setting and the running list, while the CSV file stays in the song's
  // folder.
  EXPECT_FALSE(regions_file);
  EXPECT_TRUE(fs::exists(song() / "regions" / "r.csv"));
  // Uploading it again finds the file and restores nothing.
  auto r = post("/api/uploads/regions", form("1,Intro,1.1,5.1,4.0,red\n", "r.csv"));
  expect_json(r, R"({"file_path":"r.csv","region_count":1,"exists":true})");
  // Without overwrite the file on disk blocks the upload, so it is neither applied nor announced.
  // Getting the regions back would take overwrite=true or another name.
  EXPECT_EQ(rx.try_recv().status, nusk_ws_server::BroadcastRx::Status::Empty);
}

}  // namespace
