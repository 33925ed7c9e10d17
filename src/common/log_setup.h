#pragma once
// Installing the process-wide logger: the terminal (Error records on standard error,
// the rest on standard output) and the file "debug.log", one line format for both.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/os_error.h"
#include "common/result.h"

namespace brenlow::log {

// Where a logger writes. The defaults are the process's own outputs; tests point them
// elsewhere.
struct LogOutputs {
  std::string file_path = "debug.log";
  std::FILE* out = stdout;  // every record but Error
  std::FILE* err = stderr;  // Error records
};

struct LogSetupError {
  enum class Kind { Os, AlreadyInstalled };
  Kind kind = Kind::Os;
  OsError os;           // for Kind::Os
  std::string message;  // display text

  static LogSetupError from_os(OsError e);
  static LogSetupError already_installed();
  // What the process entry prints after "Error: ".
  std::string debug_text() const;
};

// A logger with its two outputs. init_logging installs one process-wide; tests use
// instances of their own.
class Logger {
 public:
  // Creates (or truncates) the file, fixes the UTC offset and decides the colours
  // from the environment (TERM, NO_COLOR).
  static Result<std::unique_ptr<Logger>, LogSetupError> create(Level threshold,
                                                               const LogOutputs& outputs);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  Level threshold() const noexcept;
  bool colour() const noexcept;
  int utc_offset_seconds() const noexcept;

  // Writes the record, stamped now, to the terminal and then to the file when its
  // level passes the threshold.
  void write(Level level, std::string_view target, std::string_view message);
  void write_at(Level level, std::string_view target, std::string_view message,
                std::chrono::system_clock::time_point time);

 private:
  struct Impl;
  explicit Logger(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sets the facade's threshold and installs the process-wide logger, writing to
// "debug.log" in the working directory, standard output and standard error.
Result<void, LogSetupError> init_logging(Level threshold);
Result<void, LogSetupError> init_logging(Level threshold, const LogOutputs& outputs);

namespace detail {
// The local offset as found, or 0 (UTC) when it lies outside +-93599 seconds.
int checked_utc_offset(long seconds) noexcept;
// Colours are on when TERM is set and not "dumb" and NO_COLOR is not set at all.
bool colour_from_env() noexcept;
}  // namespace detail

}  // namespace brenlow::log
