#include "core/auth_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/log.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"

namespace nusk_core::paths {
namespace {

constexpr std::string_view kTarget = "nusk_core::paths";

enum class Found { Missing, Parsed, Damaged };

struct Probe {
  Found found = Found::Missing;
  AuthSettings settings;
  std::string problem;
};

// The file holds the token-signing secret: it must be the user's own, and readable by nobody
// else. A file that others may read or write is restricted to its owner (logged once: the next
// check finds it restricted). False, with the problem, when the file must not be used; true when
// it can be (or there is none).
bool guard_secret_file(const std::filesystem::path& file, std::string& problem) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;  // missing or unreadable: the read below says which
  struct stat st;
  bool ok = true;
  if (::fstat(fd, &st) != 0) {
    problem = io_error(errno).message;
    ok = false;
  } else if (st.st_uid != ::geteuid()) {
    problem = "the file belongs to another user";
    ok = false;
  } else if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd, 0600) != 0) {
      problem = fmt::format("it is open to other users and cannot be restricted: {}", io_error(errno).message);
      ok = false;
    } else {
      logf(LogLevel::Warn, kTarget, "{} was open to other users (mode {:04o}): restricted to its owner (0600)",
           log_path(file), st.st_mode & 07777);
    }
  }
  ::close(fd);
  return ok;
}

Probe probe_auth_file() {
  Probe p;
  const auto file = auth_file_path();
  if (!guard_secret_file(file, p.problem)) {
    p.found = Found::Damaged;
    return p;
  }
  auto text = read_text_file(file);
  if (!text) {
    if (!paths::exists(file)) return p;  // no file: a fresh installation
    p.found = Found::Damaged;
    p.problem = text.error().message;
    return p;
  }
  auto parsed = auth_settings_from_json(*text);
  if (!parsed) {
    p.found = Found::Damaged;
    // The parser's message may quote a value of the file, and the file holds the signing secret:
    // the log line says only that the text is no valid settings record.
    p.problem = "not a valid settings record";
    return p;
  }
  p.found = Found::Parsed;
  p.settings = std::move(*parsed);
  return p;
}

}  // namespace

AuthFile load_auth_file() {
  Probe p = probe_auth_file();
  AuthFile out;
  if (p.found == Found::Parsed) out.settings = std::move(p.settings);
  if (p.found == Found::Damaged) {
    // Fail closed: a damaged file may have said that access control is on.
    out.damaged = true;
    out.settings.access_control = true;
    logf(LogLevel::Warn, kTarget,
         "Cannot read {}: {}. Access control stays on and the file is left as it is.",
         log_path(auth_file_path()), p.problem);
  }
  return out;
}

AuthSettings read_auth_settings() { return load_auth_file().settings; }

Status write_auth_settings(const AuthSettings& settings) {
  if (probe_auth_file().found == Found::Damaged)
    return Error(fmt::format("Refusing to replace {}: the existing file cannot be read",
                             log_path(auth_file_path())));
  auto text = auth_settings_to_json_pretty(settings);
  if (!text) return text.take_error();
  return write_file_atomic(auth_file_path(), *text, 0600);
}

}  // namespace nusk_core::paths

// ---------------------------------------------------------------------------------------------
// JSON form

#include "core/json/record.hpp"
#include "core/library_json.hpp"

namespace nusk_core::paths {

using namespace nusk_core::json;

namespace {

uint64_t eight_hours() { return 8; }

const auto kAuth = record<AuthSettings>(
    "struct AuthSettings", "struct AuthSettings with 3 elements",
    field("access_control", &AuthSettings::access_control).or_default(),
    field("token_ttl_hours", &AuthSettings::token_ttl_hours).or_default(eight_hours),
    field("secret", &AuthSettings::secret).or_default());

}  // namespace

bool json_read(Source& s, AuthSettings& v) { return read_record(s, v, kAuth); }
void json_write(Writer& w, const AuthSettings& v) { write_record(w, v, kAuth); }

Result<AuthSettings> auth_settings_from_json(std::string_view text) {
  return library_json::from_text<AuthSettings>(text);
}
Result<std::string> auth_settings_to_json_pretty(const AuthSettings& s) { return library_json::file_text(s); }

}  // namespace nusk_core::paths
