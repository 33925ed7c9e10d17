#include "common/log.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/fd_write.h"
#include "common/log_setup.h"
#include "common/log_text.h"

namespace brenlow::log {
namespace detail {
// Off until logging is set up: records made before that are dropped.
std::atomic<int> g_threshold{0};

namespace {
// The main thread is 1 (found by its thread id equal to the process id); every other
// thread takes the next number when created through spawn_thread or first asked.
std::atomic<std::uint64_t> g_next_thread_number{2};
thread_local std::uint64_t t_thread_number = 0;
}  // namespace

std::uint64_t reserve_thread_number() noexcept {
  return g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
}

void adopt_thread_number(std::uint64_t number) noexcept { t_thread_number = number; }

int checked_utc_offset(long seconds) noexcept {
  return (seconds < -93599 || seconds > 93599) ? 0 : static_cast<int>(seconds);
}

bool colour_from_env() noexcept {
  const char* term = std::getenv("TERM");
  if (term == nullptr || std::strcmp(term, "dumb") == 0) return false;
  return std::getenv("NO_COLOR") == nullptr;
}
}  // namespace detail

std::uint64_t thread_number() noexcept {
  if (detail::t_thread_number == 0) {
    detail::t_thread_number = gettid() == getpid() ? 1 : detail::reserve_thread_number();
  }
  return detail::t_thread_number;
}

namespace {

using spdlog::details::log_msg;
using spdlog::memory_buf_t;

constexpr std::size_t kTerminalBuffer = 8192;

spdlog::level::level_enum to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

std::string_view level_name(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::err: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    case spdlog::level::debug: return "DEBUG";
    default: return "TRACE";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::err: return "\x1b[31m";
    case spdlog::level::warn: return "\x1b[33m";
    case spdlog::level::info: return "\x1b[34m";
    case spdlog::level::debug: return "\x1b[36m";
    default: return "\x1b[37m";
  }
}

void append(memory_buf_t& dest, std::string_view s) { dest.append(s.data(), s.data() + s.size()); }

// Messages carry text from pools, nodes and plugins. Control characters in them (C0,
// DEL, and C1 as UTF-8) are written as \u{..} so that a peer can neither forge log lines
// with line ends nor send escape sequences to the terminal. Our own messages have none.
void append_message(memory_buf_t& dest, std::string_view message) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    unsigned code = 0;
    const std::size_t width = control_at(message, i, code);
    if (width == 0) continue;
    append(dest, message.substr(plain_from, i - plain_from));
    char esc[8] = {'\\', 'u', '{', 0, 0, '}'};
    std::size_t n = 3;
    if (code >= 0x10) esc[n++] = hex[code >> 4];
    esc[n++] = hex[code & 0xf];
    esc[n++] = '}';
    append(dest, std::string_view(esc, n));
    i += width - 1;
    plain_from = i + 1;
  }
  append(dest, message.substr(plain_from));
}

// "HH:MM:SS [LEVEL] (thread) target: message\n"; thread and target only for Debug and
// Trace. The colour range marks "[LEVEL] " for the terminal output.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(int utc_offset) : utc_offset_(utc_offset) {}

  void format(const log_msg& msg, memory_buf_t& dest) override {
    using namespace std::chrono;
    const long long secs = floor<seconds>(msg.time.time_since_epoch()).count() + utc_offset_;
    const long long day = 86400;
    const long long tod = ((secs % day) + day) % day;
    char clock[32];
    std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld ", tod / 3600, tod / 60 % 60,
                  tod % 60);
    append(dest, clock);
    msg.color_range_start = dest.size();
    append(dest, "[");
    append(dest, level_name(msg.level));
    append(dest, "] ");
    msg.color_range_end = dest.size();
    if (msg.level == spdlog::level::debug || msg.level == spdlog::level::trace) {
      fmt::format_to(std::back_inserter(dest), "({}) ", msg.thread_id);
      append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
      append(dest, ": ");
    }
    append_message(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    append(dest, "\n");
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(utc_offset_);
  }

 private:
  int utc_offset_;
};

// One terminal stream behind a buffer of its own. Whatever the stream's stdio buffer
// holds goes out first, so lines stay in order with direct writes to the same stream.
class BufferedStream {
 public:
  explicit BufferedStream(std::FILE* file) : file_(file) {}

  void begin_record() {
    if (file_ != nullptr) std::fflush(file_);
    failed_ = false;
  }

  void put(std::string_view s) {
    if (failed_) return;
    if (len_ + s.size() > buf_.size()) flush();
    if (s.size() >= buf_.size()) {  // longer than the buffer: written through
      if (!failed_) failed_ = !write_all(fd(), s);
      return;
    }
    std::memcpy(buf_.data() + len_, s.data(), s.size());
    len_ += s.size();
  }

  // Ends a record; a failed write drops the rest of that record only.
  void end_record() { flush(); }

 private:
  int fd() const { return file_ == nullptr ? -1 : fileno(file_); }

  void flush() {
    if (len_ > 0 && !failed_) failed_ = !write_all(fd(), std::string_view(buf_.data(), len_));
    len_ = 0;
  }

  std::FILE* file_;
  std::array<char, kTerminalBuffer> buf_{};
  std::size_t len_ = 0;
  bool failed_ = false;
};

// Error records to one stream, the others to the second; one lock (the sink's) for both.
class TerminalSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  TerminalSink(std::FILE* out, std::FILE* err, bool colour, int utc_offset)
      : base_sink(std::make_unique<LineFormatter>(utc_offset)), out_(out), err_(err),
        colour_(colour) {}

 protected:
  void sink_it_(const log_msg& msg) override {
    line_.clear();
    formatter_->format(msg, line_);
    BufferedStream& stream = msg.level == spdlog::level::err ? err_ : out_;
    const std::string_view line(line_.data(), line_.size());
    stream.begin_record();
    if (colour_) {
      const std::size_t start = msg.color_range_start;
      const std::size_t end = msg.color_range_end;
      stream.put(line.substr(0, start));
      stream.put("\x1b[0m");
      stream.put(level_colour(msg.level));
      stream.put(line.substr(start, end - start));
      stream.put("\x1b[0m");
      stream.put(line.substr(end));
    } else {
      stream.put(line);
    }
    stream.end_record();
  }

  void flush_() override {}

 private:
  BufferedStream out_;
  BufferedStream err_;
  bool colour_;
  memory_buf_t line_;
};

// "debug.log": no buffer of our own, never coloured; the line goes out in one write.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FileSink(int fd, int utc_offset)
      : base_sink(std::make_unique<LineFormatter>(utc_offset)), fd_(fd) {}
  ~FileSink() override { ::close(fd_); }

 protected:
  void sink_it_(const log_msg& msg) override {
    line_.clear();
    formatter_->format(msg, line_);
    write_all(fd_, std::string_view(line_.data(), line_.size()));
  }

  void flush_() override {}

 private:
  int fd_;
  memory_buf_t line_;
};

// One spdlog logger serves every target: the target travels in the record's logger
// name, and the record carries our thread number instead of the system's thread id.
class TargetLogger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;

  void write(spdlog::level::level_enum level, std::string_view target, std::string_view message,
             spdlog::log_clock::time_point time) {
    if (!should_log(level)) return;
    log_msg msg(time, spdlog::source_loc{}, target, level, message);
    msg.thread_id = static_cast<std::size_t>(thread_number());
    log_it_(msg, true, false);
  }
};

int find_utc_offset() noexcept {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  tzset();
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) return 0;
  return detail::checked_utc_offset(local.tm_gmtoff);
}

// Never released once installed: records may come from any thread until the process ends.
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

struct Logger::Impl {
  std::shared_ptr<TargetLogger> logger;
  Level threshold;
  bool colour;
  int utc_offset;
};

Logger::Logger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Logger::~Logger() = default;

Result<std::unique_ptr<Logger>, LogSetupError> Logger::create(Level threshold,
                                                              const LogOutputs& outputs) {
  const int fd = ::open(outputs.file_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return LogSetupError::from_os(OsError::last());

  auto impl = std::make_unique<Impl>();
  impl->threshold = threshold;
  impl->utc_offset = find_utc_offset();
  impl->colour = detail::colour_from_env();

  const auto level = to_spdlog(threshold);
  auto terminal =
      std::make_shared<TerminalSink>(outputs.out, outputs.err, impl->colour, impl->utc_offset);
  auto file = std::make_shared<FileSink>(fd, impl->utc_offset);
  terminal->set_level(level);
  file->set_level(level);
  impl->logger = std::make_shared<TargetLogger>(
      "", spdlog::sinks_init_list{std::move(terminal), std::move(file)});
  impl->logger->set_level(level);
  impl->logger->flush_on(spdlog::level::off);
  // A failing output drops the record quietly; nothing is reported anywhere else.
  impl->logger->set_error_handler([](const std::string&) {});
  return std::unique_ptr<Logger>(new Logger(std::move(impl)));
}

Level Logger::threshold() const noexcept { return impl_->threshold; }
bool Logger::colour() const noexcept { return impl_->colour; }
int Logger::utc_offset_seconds() const noexcept { return impl_->utc_offset; }

void Logger::write(Level level, std::string_view target, std::string_view message) {
  impl_->logger->write(to_spdlog(level), target, message, spdlog::log_clock::now());
}

void Logger::write_at(Level level, std::string_view target, std::string_view message,
                      std::chrono::system_clock::time_point time) {
  impl_->logger->write(to_spdlog(level), target, message, time);
}

LogSetupError LogSetupError::from_os(OsError e) {
  LogSetupError r;
  r.kind = Kind::Os;
  r.message = e.message();
  r.os = e;
  return r;
}

LogSetupError LogSetupError::already_installed() {
  LogSetupError r;
  r.kind = Kind::AlreadyInstalled;
  r.message = "a logger is already installed";
  return r;
}

std::string LogSetupError::debug_text() const {
  return kind == Kind::Os ? os.debug_text() : std::string("LoggerAlreadyInstalled");
}

Result<void, LogSetupError> init_logging(Level threshold) {
  return init_logging(threshold, LogOutputs{});
}

Result<void, LogSetupError> init_logging(Level threshold, const LogOutputs& outputs) {
  auto created = Logger::create(threshold, outputs);
  if (!created) return std::move(created).error();
  std::unique_ptr<Logger> logger = std::move(created).value();
  detail::g_threshold.store(static_cast<int>(threshold), std::memory_order_relaxed);
  Logger* expected = nullptr;
  if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
    return LogSetupError::already_installed();
  }
  logger.release();  // installed for the rest of the process
  return {};
}

void write(Level level, std::string_view target, std::string_view message) {
  if (Logger* logger = g_logger.load(std::memory_order_acquire)) {
    logger->write(level, target, message);
  }
}

}  // namespace brenlow::log
