#pragma once
// The process-wide logger: log(level, target, message) with the fixed filter "nusk_kivo=debug,info"
// and the line format "<UTC time with microseconds>Z <LEVEL> <target>: <message>".
// Sinks: standard output (coloured unless NO_COLOR is set and not empty), a log file (never
// coloured, rotated at a size) and, for tests, an in-memory capture. Never call from an audio
// thread.
//
// Every event is one line: control characters of the message (line breaks, ESC, ...) are written
// as escapes, so no text that reaches a message, a name or a client's request, can start a line
// of its own or send terminal codes. Text a client supplied is also cut short with clip_text().
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "core/result.hpp"

namespace nusk_core {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The fixed filter: DEBUG and above for targets starting with "nusk_kivo", INFO and above otherwise.
bool log_enabled(LogLevel level, std::string_view target);

void log(LogLevel level, std::string_view target, std::string_view message);

template <class... Args>
void logf(LogLevel level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(level, target)) log(level, target, fmt::format(f, std::forward<Args>(args)...));
}

// One formatted line without its line feed; `colour` adds the ANSI SGR escapes of the console.
// The message's control characters are escaped (escape_log_text) before any colour is added.
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            bool colour);

// Control characters (C0, DEL and the C1 range U+0080..U+009F) written as \n, \r, \t or
// \u{XX}; everything else unchanged. Text without control characters comes back as it was.
std::string escape_log_text(std::string_view text);

// Client-supplied text for a log line: at most `max_bytes` bytes, cut on a UTF-8 character
// boundary and followed by "…" when it was longer.
inline constexpr size_t kClientTextLogLimit = 200;
std::string clip_text(std::string_view text, size_t max_bytes = kClientTextLogLimit);

// Installs the console sink; colours follow NO_COLOR as read from the environment now.
void add_console_sink();
// How large the log file may grow: at `max_bytes` it is renamed to "<name>.1.log" (the earlier
// ones move up to .2, .3, ...) and a new file is started; at most `max_files` such older files
// are kept.
struct LogFileLimits {
  size_t max_bytes = 10 * 1024 * 1024;
  size_t max_files = 3;
};
// Opens (appending, creating) the log file and installs it as a sink.
Status add_file_sink(const std::filesystem::path& file, LogFileLimits limits = {});
// Removes every sink (tests and tools).
void clear_log_sinks();

// Log files of earlier starts: in `dir`, the files of the latest `keep_starts` starts stay (the
// start whose file is open now always among them) and those of older starts are removed with their
// rotations. Only regular files named as the program names its own count:
// "nusk_kivo_YYYY-MM-DD_HH-MM-SS.log" and "nusk_kivo_YYYY-MM-DD_HH-MM-SS.N.log"; starts are ordered
// by that date and time. Returns how many files were removed. Only the instance that holds the
// data-folder lock calls it.
inline constexpr size_t kLogStartsKept = 10;
size_t remove_old_log_files(const std::filesystem::path& dir, size_t keep_starts = kLogStartsKept);

// Collects every line that passes the filter while it lives (uncoloured, without line feeds).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The lines with their timestamp and the following space removed: "<LEVEL> <target>: <message>".
  std::vector<std::string> entries() const;
  void clear();

  void push(std::string line);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Rust-style display of a float in log texts: the shortest text that reads back, in plain
// notation, without a fraction when whole (48000, 0.5, 1e-7 as 0.0000001).
std::string display_f64(double v);
std::string display_f32(float v);

}  // namespace nusk_core
