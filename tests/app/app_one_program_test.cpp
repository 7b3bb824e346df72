// One program runs the show. The built nusk_kivo, given any argument, answers with one line and
// ends before it opens a file, a device or the port; a start that finds the data folder held by a
// running copy ends, saying so, before it opens a JACK client or the port and without touching
// the folder (the first copy's log files included).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <jack/jack.h>
#include <sys/wait.h>

#include <algorithm>
#include <mutex>
#include <sstream>

#include "core/data_folder.hpp"
#include "core/paths.hpp"
#include "jack_server.hpp"
#include "support/eventually.hpp"
#include "support/run_command.hpp"
#include "support/temp_home.hpp"

namespace nusk_test {
namespace {

namespace fs = std::filesystem;

const std::string kNoArgumentsLine = "nusk_kivo takes no arguments; README.md says how to run and use it";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// What the program printed on each stream, and how it ended.
struct Ran {
  int status = -1;
  std::string out, err;
};

class AppOneProgram : public TempHome {
 protected:
  // Runs the built program with `args` and `home` as HOME, without a display (so nothing can wait
  // on a window) and killed after a minute should it not end by itself.
  Ran run_kivo(const fs::path& home, const std::string& args) const {
    const fs::path out = home_ / "stdout.txt", err = home_ / "stderr.txt";
    Ran r;
    (void)run_command("env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + home.string() +
                          "' NO_COLOR=1 timeout -s KILL 60 " NUSK_BINARY_DIR "/src/app/nusk_kivo " + args + " >'" +
                          out.string() + "' 2>'" + err.string() + "'",
                      r.status);
    r.out = read(out);
    r.err = read(err);
    return r;
  }
};

TEST_F(AppOneProgram, ArgumentsAreAnsweredWithOneLineBeforeAnythingOpens) {
  struct Case {
    std::string args;
    int status;
    bool on_stdout;
  };
  const std::vector<Case> cases = {
      {"--help", 0, true}, {"-h", 0, true}, {"foo", 2, false}, {"--help extra", 2, false}, {"-h -h", 2, false},
  };
  const fs::path fresh = home_ / "fresh";
  fs::create_directory(fresh);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Ran r = run_kivo(fresh, c.args);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), c.status);
    EXPECT_EQ(c.on_stdout ? r.out : r.err, kNoArgumentsLine + "\n");
    EXPECT_EQ(c.on_stdout ? r.err : r.out, "");
    // No data folder, no log file, no lock file.
    EXPECT_TRUE(fs::is_empty(fresh));
  }
}

// Every JACK client that registers on the server while it lives.
class JackClientWatch {
 public:
  JackClientWatch() {
    client_ = jack_client_open("nusk-test-watch", JackNoStartServer, nullptr);
    if (client_ == nullptr) return;
    jack_set_client_registration_callback(client_, &JackClientWatch::on_client, this);
    if (jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~JackClientWatch() {
    if (client_) jack_client_close(client_);
  }
  bool ok() const { return client_ != nullptr; }

  // The clients registered so far: a marker client is opened and closed, and once its
  // registration has arrived every earlier one has (the server notifies in order).
  std::vector<std::string> registered_until_now() {
    // The server refuses clients for a while after one was killed (as a program that does not end
    // by itself is, at the bound of run_kivo): the marker asks again meanwhile.
    const bool marked = eventually([&] {
      jack_client_t* marker = jack_client_open("nusk-test-marker", JackNoStartServer, nullptr);
      if (marker != nullptr) jack_client_close(marker);
      return marker != nullptr;
    });
    if (!marked) return {"(marker client refused)"};
    if (!eventually([&] { return seen("nusk-test-marker"); })) return {"(marker registration never arrived)"};
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& n : names_)
      if (!n.starts_with("nusk-test-")) out.push_back(n);
    return out;
  }

 private:
  static void on_client(const char* name, int registered, void* self) {
    if (!registered) return;
    auto* w = static_cast<JackClientWatch*>(self);
    std::lock_guard lock(w->mu_);
    w->names_.emplace_back(name);
  }
  bool seen(const std::string& name) {
    std::lock_guard lock(mu_);
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }

  jack_client_t* client_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> names_;
};

TEST_F(AppOneProgram, ASecondCopyEndsBeforeAnyDeviceAndLeavesTheFolderAlone) {
  JackDummyServer server("nusk-oneprog-", jack_server_answers);
  if (!server.skip_reason().empty()) NUSK_SKIP_WITHOUT_JACK(server.skip_reason());
  JackClientWatch watch;
  ASSERT_TRUE(watch.ok());

  // The first copy's folder: its log file and those of twelve earlier starts (more than a start
  // keeps), what a crash left, an older folder name a start would move.
  ASSERT_TRUE(nusk_core::paths::ensure_nusk_dir().ok());
  const fs::path logs = nusk_core::paths::logs_dir();
  for (int day = 1; day <= 12; ++day)
    write(logs / fmt::format("nusk_kivo_2024-05-{:02}_20-00-00.log", day), "an earlier start\n");
  write(logs / "nusk_kivo_2024-06-01_20-00-00.log", "the running copy\n");
  write(logs / "nusk_kivo_2024-06-01_20-00-00.1.log", "the running copy, rotated\n");
  write(nusk() / ".uploads" / "upload-0123456789abcdef", "an upload in progress");
  write(nusk() / "songs" / "Song" / ".tmp-0123456789ab", "a save in progress");
  write(nusk() / ".last_tracklist", "Gig");
  auto first = nusk_core::paths::DataFolderLock::take();
  ASSERT_TRUE(first.ok() && first->has_value());
  const auto before = tree(nusk());

  const Ran r = run_kivo(home_, "");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status << "\n" << r.out << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.out << r.err;
  const std::string said =
      "NUSK Kivo is already running with the data folder ~/NUSK/ (another process holds ~/NUSK/.lock); this copy "
      "ends without starting";
  EXPECT_EQ(r.err, "nusk_kivo: " + said + "\n");
  EXPECT_EQ(watch.registered_until_now(), std::vector<std::string>{}) << r.out;

  // One new file: its own log, which says so and holds nothing else (no engine, no server).
  auto after = tree(nusk());
  std::vector<std::string> added;
  for (const auto& [rel, bytes] : after)
    if (!before.count(rel)) added.push_back(rel);
  ASSERT_EQ(added.size(), 1u) << r.out;
  const std::string own = fs::path(added[0]).filename().string();
  EXPECT_EQ(fs::path(added[0]).parent_path(), ".logs");
  std::vector<std::string> logged;
  for (const auto& l : lines_of(after[added[0]])) logged.push_back(l.size() > 28 ? l.substr(28) : l);
  EXPECT_EQ(logged, (std::vector<std::string>{" INFO nusk_kivo: NUSK Kivo starting \u2014 log file: " + own,
                                              "ERROR nusk_kivo: " + said}));
  EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
  after.erase(added[0]);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace nusk_test
