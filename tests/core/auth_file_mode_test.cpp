// The settings file holds the token-signing secret: a file others may read or write is restricted
// to its owner when it is loaded, and a file that belongs to another user is not used at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/auth_settings.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "support/temp_home.hpp"

namespace paths = nusk_core::paths;
using nusk_core::LogCapture;
using nusk_test::TempHome;

namespace {

// Puts a settings file on disk with a chosen mode or owner, loads it with paths::load_auth_file,
// and checks the parsed settings, the mode left on disk and the log together. The text uses a
// lifetime of 3 and the secret "ab", so a real parse cannot be mistaken for the fail-closed result
// {true, 8, ""}. Each LogCapture is created after the file is prepared and before the load it
// observes.
constexpr const char* kText = R"({"access_control": false, "token_ttl_hours": 3, "secret": "ab"})";

// The mask drops the file type bits and keeps the permission and special bits, so the result
// compares directly with an octal mode.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace

using AuthFileMode = TempHome;

TEST_F(AuthFileMode, AFileOpenToOthersIsRestrictedOnceWithAWarning) {
  const auto file = nusk() / ".auth.json";
  struct Case {
    unsigned mode;
    // One bit for group or others is enough, even execute alone as in 0601. A stricter 0400 is
    // left as it is, not widened to 0600.
    bool restricted;
  } cases[] = {{0644, true}, {0640, true}, {0604, true}, {0620, true}, {0602, true}, {0666, true},
               {0601, true}, {0600, false}, {0400, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    write(file, kText);
    // Set explicitly because the mode of a newly created file depends on the umask.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    LogCapture cap;
    const auto f = paths::load_auth_file();
    EXPECT_FALSE(f.damaged);
    EXPECT_EQ(f.settings, (paths::AuthSettings{false, 3, "ab"}));
    EXPECT_EQ(mode_of(file), c.restricted ? 0600u : c.mode);
    if (c.restricted) {
      ASSERT_EQ(cap.entries().size(), 1u);
      char want[128];
      std::snprintf(want, sizeof want,
                    " WARN nusk_core::paths: ~/NUSK/.auth.json was open to other users (mode %04o): "
                    "restricted to its owner (0600)",
                    c.mode);
      EXPECT_NE(cap.entries()[0].find(want), std::string::npos) << cap.entries()[0];
    } else {
      EXPECT_TRUE(cap.entries().empty());
    }
    // Once restricted, later loads say nothing.
    LogCapture again;
    EXPECT_FALSE(paths::load_auth_file().damaged);
    EXPECT_TRUE(again.entries().empty());
    // Rewriting an existing file would keep its mode, and an owner other than root could not
    // reopen a 0400 file for writing.
    std::filesystem::remove(file);
  }
}

TEST_F(AuthFileMode, AFileOfAnotherUserIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const auto file = nusk() / ".auth.json";
  write(file, kText);
  // The mode is already owner-only, so ownership is the only reason left to refuse the file.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  LogCapture cap;
  const auto f = paths::load_auth_file();
  EXPECT_TRUE(f.damaged);
  EXPECT_EQ(f.settings, (paths::AuthSettings{true, 8, ""}));  // fail closed, no secret taken
  ASSERT_EQ(cap.entries().size(), 1u);
  EXPECT_NE(cap.entries()[0].find(" WARN nusk_core::paths: Cannot read ~/NUSK/.auth.json: the file belongs to "
                                  "another user. Access control stays on and the file is left as it is."),
            std::string::npos)
      << cap.entries()[0];
  // Root could overwrite this file, so the refusal comes from the settings code and not from file
  // permissions; content and mode must stay unchanged.
  EXPECT_FALSE(paths::write_auth_settings({false, 8, "00"}).ok());
  EXPECT_EQ(read(file), kText);
  EXPECT_EQ(mode_of(file), 0600u);
}
