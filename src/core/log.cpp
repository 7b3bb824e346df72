/*
 * Filters log events, turns each into one escaped line and hands it to the console, the rotating
 * file and the registered captures. These outputs live in one shared Sinks object whose mutex is
 * held for the whole delivery, so lines from different threads reach every output in the same
 * order. Before any sink or capture exists, events are dropped. The rest prunes log files of
 * earlier starts by the date in their names and formats floats for messages.
 */
#include "core/log.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace nusk_core {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Names are padded to five characters so that the targets line up in the log.
std::string_view level_text(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return " INFO";
    case LogLevel::Warn: return " WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "ERROR";
}

std::string_view level_colour(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "\x1b[35m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31m";
  }
  return "";
}

std::string timestamp_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division truncates toward zero, so a clock before 1970 gives a negative remainder: -1
  // microsecond becomes second -1 with fraction 999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

// The mutex guards every field. Captures are raw pointers owned by their creators, which remove
// themselves on destruction.
struct Sinks {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::sink> console;
  bool console_colour = false;
  std::shared_ptr<spdlog::sinks::sink> file;
  std::filesystem::path file_path;
  std::vector<LogCapture*> captures;
};

// Built on first use, so logging also works from the initialisation of other static objects.
Sinks& sinks() {
  static Sinks s;
  return s;
}

// The message only views the line, which must outlive the call. The level passed is fixed because
// the real one is already in the text. A failing sink is reported on stderr and does not throw
// into the code that logs.
void write_to(spdlog::sinks::sink& sink, const std::string& line) {
  try {
    spdlog::details::log_msg msg(spdlog::string_view_t{}, spdlog::level::info,
                                 spdlog::string_view_t(line.data(), line.size()));
    sink.log(msg);
    sink.flush();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log line dropped: %s\n", e.what());
  }
}

}  // namespace

bool log_enabled(LogLevel level, std::string_view target) {
  // A prefix test, so targets that extend this name pass at DEBUG too; TRACE passes for no target.
  if (target.substr(0, 9) == "nusk_kivo") return level >= LogLevel::Debug;
  return level >= LogLevel::Info;
}

namespace {

// The line around a message whose control characters are already escaped.
std::string compose_line(std::string_view ts, LogLevel level, std::string_view target, std::string_view message,
                         bool colour) {
  std::string line;
  // The 40 spare bytes cover the fixed parts: with colour they are 34, made up of the escapes, the
  // level, the spaces and the colon.
  line.reserve(ts.size() + target.size() + message.size() + 40);
  if (colour) {
    line.append(kDim).append(ts).append(kReset).append(" ");
    line.append(level_colour(level)).append(level_text(level)).append(kReset).append(" ");
    line.append(kDim).append(target).append(":").append(kReset).append(" ");
  } else {
    line.append(ts).append(" ").append(level_text(level)).append(" ");
    line.append(target).append(": ");
  }
  line.append(message);
  return line;
}

void append_escape(std::string& out, unsigned c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xf];
      out += '}';
    }
  }
}

// The length of the control character that starts at text[i]: 1 for C0 and DEL, 2 for a C1
// character (U+0080..U+009F, which some terminals act on) in UTF-8; 0 for any other byte.
size_t control_at(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  if (c == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next < 0xa0) return 2;
  }
  return 0;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && control_at(text, i) == 0) ++i;
  // Text without control characters, the usual case, is copied whole.
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    const size_t n = control_at(text, i);
    if (n == 0) {
      out += text[i++];
      continue;
    }
    append_escape(out, static_cast<unsigned char>(text[i + n - 1]));
    i += n;
  }
  return out;
}

// The limit applies to the kept text; the ellipsis adds three bytes. With a limit of 2, "aé" (61
// C3 A9) would be cut inside the é, so the cut moves back to 1 and gives "a…".
std::string clip_text(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  size_t cut = max_bytes;
  // Back to the first byte of a character: never keep a part of a multi-byte sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += "\u2026";
  return out;
}

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            bool colour) {
  return compose_line(timestamp_now(), level, target, escape_log_text(message), colour);
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  // Checked here as well as in logf, which tests first only to avoid formatting a message that
  // would be dropped.
  if (!log_enabled(level, target)) return;
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  if (!s.console && !s.file && s.captures.empty()) return;
  // One time stamp and one escaping for every output of the line.
  const std::string ts = timestamp_now();
  const std::string text = escape_log_text(message);
  const std::string plain = compose_line(ts, level, target, text, false);
  if (s.console) write_to(*s.console, s.console_colour ? compose_line(ts, level, target, text, true) : plain);
  if (s.file) write_to(*s.file, plain);
  // Takes each capture's own mutex while s.mu is held. Code holding a capture's mutex must
  // therefore not log or take s.mu, or the two could deadlock.
  for (auto* c : s.captures) c->push(plain);
}

void add_console_sink() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  // The line is already complete, so the pattern passes on the bare payload and spdlog adds only
  // the line end.
  sink->set_pattern("%v");
  const char* no_colour = std::getenv("NO_COLOR");
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  s.console = std::move(sink);
  s.console_colour = !(no_colour && *no_colour);
}

Status add_file_sink(const std::filesystem::path& file, LogFileLimits limits) {
  try {
    // Opened before the lock is taken: if this throws, the sink installed earlier stays in place.
    // A size limit of 0 is raised to 1.
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), std::max<size_t>(limits.max_bytes, 1),
                                                                       limits.max_files);
    sink->set_pattern("%v");
    auto& s = sinks();
    std::lock_guard lock(s.mu);
    s.file = std::move(sink);
    s.file_path = file;
    return {};
  } catch (const std::exception& e) {
    return Error(std::string("Failed to open log file: ") + e.what());
  }
}

// Captures stay registered and go on receiving lines.
void clear_log_sinks() {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  s.console.reset();
  s.file.reset();
  s.file_path.clear();
}

namespace {

// The start a log file belongs to ("nusk_kivo_2024-05-01_20-00-00" for it and its rotations), or
// nothing when the name is not one the program gives its log files.
std::optional<std::string> log_start_of(std::string_view name) {
  constexpr std::string_view kPrefix = "nusk_kivo_";
  constexpr std::string_view kStamp = "0000-00-00_00-00-00";  // digits where the zeros are
  // 10 + 19 = 29 characters, so the shortest accepted name, with ".log", has 33.
  const size_t stem = kPrefix.size() + kStamp.size();
  if (name.size() < stem + 4 || name.substr(0, kPrefix.size()) != kPrefix || !name.ends_with(".log")) return std::nullopt;
  for (size_t i = 0; i < kStamp.size(); ++i) {
    const char c = name[kPrefix.size() + i];
    if (kStamp[i] == '0' ? (c < '0' || c > '9') : c != kStamp[i]) return std::nullopt;
  }
  std::string_view rest = name.substr(stem, name.size() - stem - 4);  // "" or ".N"
  if (!rest.empty()) {
    if (rest.size() < 2 || rest.front() != '.') return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(name.substr(0, stem));
}

}  // namespace

// Groups the files by start, then walks the groups from newest to oldest. With keep_starts 2 and
// starts A, B (open now) and C, newest first, B takes one place, A the other, and C is removed.
size_t remove_old_log_files(const std::filesystem::path& dir, size_t keep_starts) {
  std::optional<std::string> current;
  {
    auto& s = sinks();
    std::lock_guard lock(s.mu);
    if (s.file) current = log_start_of(s.file_path.filename().native());
  }
  // The stamp is zero-padded from year down to second, so reverse string order is newest first.
  std::map<std::string, std::vector<std::filesystem::path>, std::greater<>> starts;  // newest first
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto start = log_start_of(it->path().filename().native());
    if (!start) continue;
    struct stat st;
    // lstat does not follow symbolic links, so a link with a matching name is skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    starts[*start].push_back(it->path());
  }
  // The open start uses up a place only if its file is in this directory; the loop below skips it
  // even when keep_starts is 0.
  size_t kept = current && starts.count(*current) ? 1 : 0;
  size_t removed = 0;
  for (const auto& [start, files] : starts) {
    if (start == current) continue;
    if (kept < keep_starts) {
      ++kept;
      continue;
    }
    for (const auto& f : files)
      if (::unlink(f.c_str()) == 0) ++removed;
  }
  return removed;
}

LogCapture::LogCapture() {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  s.captures.push_back(this);
}

// Waits for a delivery in progress, so log() never pushes to a destroyed capture.
LogCapture::~LogCapture() {
  auto& s = sinks();
  std::lock_guard lock(s.mu);
  std::erase(s.captures, this);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::entries() const {
  std::vector<std::string> out;
  // The timestamp holds no space, so the first one ends it. Padded levels keep their own space, as
  // in " INFO target: text".
  for (const auto& l : lines()) out.push_back(l.substr(l.find(' ') + 1));
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

void LogCapture::push(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

namespace {
// Takes the shortest digits that read back from the scientific form and places the decimal point
// by hand. For 12.5, "1.25e+01" gives digits 125 and point 2, hence "12.5".
template <class F>
std::string display_float(F v) {
  if (v != v) return "NaN";
  if (v == std::numeric_limits<F>::infinity()) return "inf";
  if (v == -std::numeric_limits<F>::infinity()) return "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci: [-]d[.ddd]e±XX
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  const auto e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  const int n = static_cast<int>(digits.size());
  const int point = exp + 1;  // digits before the decimal point
  std::string out = neg ? "-" : "";
  // Three cases: zeros after the point (1e-7 has point -6, so six zeros before the 1), zeros at
  // the end (48000 has digits 48 and point 5, so three zeros), or a point among the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
  return out;
}
}  // namespace

std::string display_f64(double v) { return display_float(v); }
// Formats as float without widening, so 0.1f shows as 0.1 and not as 0.10000000149011612.
std::string display_f32(float v) { return display_float(v); }

}  // namespace nusk_core
