/*
 * Checks the bytes the logger writes, where each record goes, and how set-up succeeds or fails.
 * The LoggerTest cases make their own Logger over temporary files and mostly pass a fixed time to
 * write_at, so whole lines can be compared exactly. They set the environment before making the
 * logger, because colour and UTC offset depend on it. The GlobalLoggingTest cases use the
 * process-wide logger instead, each in a child process whose exit status carries the result.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>

#include "common/log.h"
#include "common/log_setup.h"
#include "common/log_test_support.h"

namespace brenlow::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using brenlow::testing::clear_file;
using brenlow::testing::EnvGuard;
using brenlow::testing::read_fd;
using brenlow::testing::read_file;
using brenlow::testing::TempDir;

// 2024-03-10 14:03:07 UTC
const system_clock::time_point kAt =
    sys_days{year{2024} / 3 / 10} + 14h + 3min + 7s + 250ms;

// Gives each test a known environment, with UTC and colour on, a directory for debug.log and two
// temporary files in place of the terminal outputs.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With offset 0, kAt prints as 14:03:07; its 250 ms do not appear in the line.
    env_.set("TZ", "UTC0");
    env_.set("TERM", "xterm-256color");
    env_.set("NO_COLOR", std::nullopt);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    ASSERT_TRUE(out_ && err_);
  }
  void TearDown() override {
    // The loggers are locals of the test bodies, so they are gone before their streams are closed
    // here.
    std::fclose(out_);
    std::fclose(err_);
  }

  // A failed creation is recorded as a test failure and gives null, so callers assert on the
  // pointer before they use it. Each call opens the same debug.log and so starts it empty again.
  std::unique_ptr<Logger> make(Level threshold) {
    auto r = Logger::create(threshold, LogOutputs{log_path(), out_, err_});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().debug_text());
    return r.ok() ? std::move(r).value() : nullptr;
  }
  std::string log_path() const { return dir_.file("debug.log"); }
  std::string out() const { return read_fd(fileno(out_)); }
  std::string err() const { return read_fd(fileno(err_)); }
  std::string file() const { return read_file(log_path()); }

  EnvGuard env_;
  TempDir dir_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

// One record with its expected bytes. The file must hold the plain form whether or not the
// terminal is coloured; to_err tells which stream gets the line, and the other must stay empty.
struct LineCase {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string plain;
  std::string coloured;
  bool to_err;
};

// Debug and Trace lines carry the thread number and the target, the other levels only the message.
// The braces in "line {x}" must come out as they are, not be taken for a format placeholder.
const LineCase kLineCases[] = {
    {Level::Info, targets::miner, "Closing miner", "14:03:07 [INFO] Closing miner\n",
     "14:03:07 \x1b[0m\x1b[34m[INFO] \x1b[0mClosing miner\n", false},
    {Level::Warn, targets::stratum, "slow pool", "14:03:07 [WARN] slow pool\n",
     "14:03:07 \x1b[0m\x1b[33m[WARN] \x1b[0mslow pool\n", false},
    {Level::Error, targets::app, "No block and No Error!", "14:03:07 [ERROR] No block and No Error!\n",
     "14:03:07 \x1b[0m\x1b[31m[ERROR] \x1b[0mNo block and No Error!\n", true},
    // The test body runs on the main thread, which is number 1.
    {Level::Debug, targets::dev_fee, "Address switch",
     "14:03:07 [DEBUG] (1) brenlow_miner::dev_fee: Address switch\n",
     "14:03:07 \x1b[0m\x1b[36m[DEBUG] \x1b[0m(1) brenlow_miner::dev_fee: Address switch\n", false},
    {Level::Trace, targets::stratum_codec, "line {x}",
     "14:03:07 [TRACE] (1) brenlow_miner::client::stratum::stratum_codec: line {x}\n",
     "14:03:07 \x1b[0m\x1b[37m[TRACE] \x1b[0m(1) brenlow_miner::client::stratum::stratum_codec: line {x}\n",
     false},
};

TEST_F(LoggerTest, LineBytesWithAndWithoutColour) {
  for (const bool colour : {true, false}) {
    for (const auto& c : kLineCases) {
      SCOPED_TRACE(c.plain + (colour ? " coloured" : " plain"));
      // Fresh outputs per case: truncate the captured terminal files.
      ASSERT_TRUE(clear_file(out_));
      ASSERT_TRUE(clear_file(err_));
      env_.set("TERM", colour ? std::optional<std::string>("xterm") : std::nullopt);
      // The Trace threshold lets every case through, and the new logger empties the file left by
      // the case before.
      auto logger = make(Level::Trace);
      ASSERT_TRUE(logger);
      EXPECT_EQ(logger->colour(), colour);
      logger->write_at(c.level, c.target, c.message, kAt);
      const std::string& terminal = colour ? c.coloured : c.plain;
      EXPECT_EQ(out(), c.to_err ? "" : terminal);
      EXPECT_EQ(err(), c.to_err ? terminal : "");
      EXPECT_EQ(file(), c.plain);
    }
  }
}

TEST_F(LoggerTest, ControlCharactersInMessagesAreEscaped) {
  env_.set("TERM", std::nullopt);
  auto logger = make(Level::Info);
  ASSERT_TRUE(logger);
  // A peer's text with an escape sequence, a forged line, DEL and a C1 control; other
  // UTF-8 text passes unchanged.
  logger->write_at(Level::Info, targets::grpc,
                   "v\x1b[31mred\nEVIL [ERROR] x\ty\x7f\xc2\x9b\xc3\xa9 \xe2\x82\xac", kAt);
  const std::string expected =
      "14:03:07 [INFO] v\\u{1b}[31mred\\u{a}EVIL [ERROR] x\\u{9}y\\u{7f}\\u{9b}\xc3\xa9 \xe2\x82\xac\n";
  EXPECT_EQ(out(), expected);
  EXPECT_EQ(file(), expected);
}

TEST_F(LoggerTest, ColourRuleFollowsTermAndNoColorOnly) {
  // An environment value of nullopt means that the variable is not set. "dumb2" shows that TERM
  // must equal "dumb" as a whole to turn colour off.
  struct Case {
    std::optional<std::string> term;
    std::optional<std::string> no_color;
    bool coloured;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"dumb", std::nullopt, false},
      {"xterm", "", false},                {"xterm", "1", false},
      {"xterm", std::nullopt, true},       {"dumb2", std::nullopt, true},
      {"", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term.value_or("<unset>") + " / " + c.no_color.value_or("<unset>"));
    env_.set("TERM", c.term);
    env_.set("NO_COLOR", c.no_color);
    ASSERT_TRUE(clear_file(out_));
    ASSERT_TRUE(clear_file(err_));
    // The outputs are plain files, not terminals: the rule alone decides.
    auto logger = make(Level::Info);
    ASSERT_TRUE(logger);
    logger->write_at(Level::Info, targets::app, "hello", kAt);
    logger->write_at(Level::Error, targets::app, "bad", kAt);
    // The Info record goes to out and the Error record to err, so the rule is checked on both
    // streams.
    EXPECT_EQ(out().find('\x1b') != std::string::npos, c.coloured) << out();
    EXPECT_EQ(err().find('\x1b') != std::string::npos, c.coloured) << err();
    EXPECT_EQ(file(), "14:03:07 [INFO] hello\n14:03:07 [ERROR] bad\n");
  }
}

TEST_F(LoggerTest, ThresholdDropsLessSevereRecordsEverywhere) {
  env_.set("TERM", std::nullopt);
  auto info = make(Level::Info);
  ASSERT_TRUE(info);
  info->write_at(Level::Trace, targets::miner, "t", kAt);
  info->write_at(Level::Debug, targets::miner, "d", kAt);
  info->write_at(Level::Info, targets::miner, "i", kAt);
  info->write_at(Level::Warn, targets::miner, "w", kAt);
  // The threshold itself passes: with Info set, the Info and Warn records arrive and the two below
  // are dropped from the terminal and the file alike.
  EXPECT_EQ(out(), "14:03:07 [INFO] i\n14:03:07 [WARN] w\n");
  EXPECT_EQ(file(), "14:03:07 [INFO] i\n14:03:07 [WARN] w\n");
  // Ends the first logger before the next one opens and empties the same debug.log, so the last
  // check sees only what the second one wrote.
  info.reset();

  ASSERT_TRUE(clear_file(out_));
  auto error_only = make(Level::Error);
  ASSERT_TRUE(error_only);
  error_only->write_at(Level::Warn, targets::miner, "w", kAt);
  error_only->write_at(Level::Error, targets::miner, "e", kAt);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), "14:03:07 [ERROR] e\n");
  EXPECT_EQ(file(), "14:03:07 [ERROR] e\n");
}

TEST_F(LoggerTest, RecordsLongerThanTheBufferArriveWhole) {
  auto logger = make(Level::Info);
  ASSERT_TRUE(logger);
  const std::string big(20000, 'x');
  logger->write_at(Level::Info, targets::app, "before", kAt);
  logger->write_at(Level::Info, targets::app, big, kAt);
  logger->write_at(Level::Info, targets::app, std::string(8180, 'y'), kAt);
  // SetUp turned colour on, so the terminal lines carry the escapes and the file lines do not.
  const std::string head = "14:03:07 \x1b[0m\x1b[34m[INFO] \x1b[0m";
  // Comparing the whole output also checks the order: a long record must not overtake the short
  // one written before it.
  EXPECT_EQ(out(), head + "before\n" + head + big + "\n" + head + std::string(8180, 'y') + "\n");
  EXPECT_EQ(file(), "14:03:07 [INFO] before\n14:03:07 [INFO] " + big + "\n14:03:07 [INFO] " +
                        std::string(8180, 'y') + "\n");
}

TEST_F(LoggerTest, FailedTerminalWriteDropsTheRecordThereOnly) {
  ::signal(SIGPIPE, SIG_IGN);  // as the process entry does
  // With its read end closed, a write to the pipe fails with EPIPE. Ignoring SIGPIPE is what turns
  // this into an error return; by default the signal would end the test process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // The stream takes over fds[1], so the fclose at the end closes the descriptor too.
  std::FILE* closed = ::fdopen(fds[1], "w");
  ASSERT_TRUE(closed);
  env_.set("TERM", std::nullopt);
  auto r = Logger::create(Level::Info, LogOutputs{log_path(), closed, err_});
  ASSERT_TRUE(r.ok());
  auto logger = std::move(r).value();
  // "three" comes after a failed write and must still reach the file, so one failure on the
  // terminal does not stop the logger.
  logger->write_at(Level::Info, targets::app, "one", kAt);
  logger->write_at(Level::Error, targets::app, "two", kAt);
  logger->write_at(Level::Info, targets::app, "three", kAt);
  EXPECT_EQ(err(), "14:03:07 [ERROR] two\n");
  EXPECT_EQ(file(), "14:03:07 [INFO] one\n14:03:07 [ERROR] two\n14:03:07 [INFO] three\n");
  logger.reset();
  std::fclose(closed);
}

TEST_F(LoggerTest, ExistingFileIsTruncatedAndNewFileHonoursUmask) {
  {
    std::FILE* f = std::fopen(log_path().c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("an earlier run's line\n", f);
    std::fclose(f);
  }
  auto logger = make(Level::Info);
  ASSERT_TRUE(logger);
  // The file is already empty before the first record: creating the logger truncates it, not the
  // first write.
  EXPECT_EQ(file(), "");
  logger->write_at(Level::Info, targets::app, "now", kAt);
  EXPECT_EQ(file(), "14:03:07 [INFO] now\n");

  const std::string fresh = dir_.file("fresh.log");
  // The umask belongs to the whole process, so it is put back straight after the call, before an
  // assertion can leave the test.
  const mode_t old_mask = ::umask(027);
  auto r = Logger::create(Level::Info, LogOutputs{fresh, out_, err_});
  ::umask(old_mask);
  ASSERT_TRUE(r.ok());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // The mask 027 takes away write for the group and everything for others: 0666 becomes 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LoggerTest, FileThatCannotBeCreatedGivesTheOsError) {
  // Holds one obstacle per case: a plain file where a directory is needed, a directory at the
  // log's own path, a missing parent, and a parent without write permission.
  TempDir d;
  {
    std::FILE* f = std::fopen(d.file("plain").c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
  }
  std::filesystem::create_directory(d.path() / "dir.log");
  std::filesystem::create_directory(d.path() / "locked");
  ::chmod(d.file("locked").c_str(), 0555);

  struct Case {
    std::string path;
    std::string debug_text;
    bool needs_non_root;
  };
  // The codes are the Linux errno values: 20 is ENOTDIR, 21 EISDIR, 2 ENOENT and 13 EACCES.
  const Case cases[] = {
      {d.file("plain") + "/debug.log",
       "Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }", false},
      {d.file("dir.log"), "Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }",
       false},
      {d.file("missing") + "/debug.log",
       "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }", false},
      // Root ignores permission bits.
      {d.file("locked") + "/debug.log",
       "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.needs_non_root && ::geteuid() == 0) continue;
    auto r = Logger::create(Level::Info, LogOutputs{c.path, out_, err_});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, LogSetupError::Kind::Os);
    EXPECT_EQ(r.error().debug_text(), c.debug_text);
  }
  // The failure is only returned to the caller; neither stream gets a message about it.
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(), "");
}

TEST_F(LoggerTest, UtcOffsetIsFixedWhenTheLoggerIsMade) {
  env_.set("TERM", std::nullopt);
  // POSIX zone strings count hours west of UTC as positive, so the minus sign means east: 5 * 3600
  // + 30 * 60 = 19800 seconds.
  env_.set("TZ", "XST-05:30");  // five and a half hours east of UTC
  auto east = make(Level::Info);
  ASSERT_TRUE(east);
  EXPECT_EQ(east->utc_offset_seconds(), 19800);
  env_.set("TZ", "UTC0");  // a later change of zone is not seen
  east->write_at(Level::Info, targets::app, "a", kAt);
  // 14:03:07 plus 5:30 gives 19:33:07, although TZ says UTC by the time of the write.
  EXPECT_EQ(file(), "19:33:07 [INFO] a\n");

  env_.set("TZ", "XST10");  // ten hours west: the day wraps back
  // A new logger reads the zone afresh and empties the file, so the last check sees only its own
  // record.
  auto west = make(Level::Info);
  ASSERT_TRUE(west);
  EXPECT_EQ(west->utc_offset_seconds(), -36000);
  // 03:00 less ten hours lies before midnight, and the time of day must come out as 17:00:00 and
  // not as a negative value.
  west->write_at(Level::Info, targets::app, "b", sys_days{year{2024} / 3 / 10} + 3h);
  EXPECT_EQ(file(), "17:00:00 [INFO] b\n");
}

TEST(UtcOffset, OutOfRangeFallsBackToUtc) {
  // The limit is 26 hours, or 93600 seconds: 93599 is kept in either direction, while 93600 and
  // beyond give 0.
  const std::pair<long, int> cases[] = {
      {0, 0}, {19800, 19800}, {-36000, -36000}, {93599, 93599},
      {-93599, -93599}, {93600, 0}, {-93600, 0}, {1L << 40, 0},
  };
  for (auto [in, out] : cases) EXPECT_EQ(detail::checked_utc_offset(in), out) << in;
}

// The process-wide logger can be installed once per process: each case runs in a
// child process of its own.
class GlobalLoggingTest : public ::testing::Test {
 protected:
  // In this style the child starts the test binary anew and runs just the one test, so it begins
  // with no logger installed and no threads left from other tests.
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs one case in the child with a temporary directory of its own; a failed check is
// reported on standard error and ends the child with status 1.
template <typename F>
int run_child(F body) {
  // Keeps a copy of the original standard error, because a body may point descriptor 2 at a file
  // before a check fails.
  const int report_fd = ::dup(2);
  std::string failure;
  {
    TempDir d;
    failure = body(d);
  }
  if (failure.empty()) return 0;
  failure += "\n";
  (void)!::write(report_fd, failure.data(), failure.size());
  return 1;
}

// Returns from the enclosing body at the first failed check, with the condition's text as the
// report, so it fits only functions that return a std::string. A gtest assertion would not do
// here, since its failure in the child is not seen by the parent.
#define CHILD_CHECK(cond) \
  do {                    \
    if (!(cond)) return std::string("failed: " #cond); \
  } while (0)

TEST_F(GlobalLoggingTest, DefaultOutputsAndNothingBeforeSetUp) {
  // std::_Exit hands the result of run_child to the parent as exit status without running static
  // destructors or atexit handlers.
  EXPECT_EXIT(std::_Exit(run_child([](const TempDir& d) -> std::string {
                // Without explicit outputs the log is debug.log in the current directory, so the
                // child moves into its temporary one first.
                CHILD_CHECK(::chdir(d.path().c_str()) == 0);
                ::setenv("TERM", "dumb", 1);
                // Points the standard streams at files, so that the default terminal outputs can
                // be read back.
                CHILD_CHECK(std::freopen("out.txt", "w", stdout) != nullptr);
                CHILD_CHECK(std::freopen("err.txt", "w", stderr) != nullptr);
                // Before set-up even Error is off. The patterns below must match the whole files,
                // so an "early" record that got through would fail them.
                CHILD_CHECK(!enabled(Level::Error));
                log::error(targets::app, "early {}", 1);
                log::warn(targets::app, "early {}", 2);
                auto r = init_logging(Level::Info);
                CHILD_CHECK(r.ok());
                CHILD_CHECK(enabled(Level::Info) && !enabled(Level::Debug));
                log::debug(targets::app, "hidden");
                log::warn(targets::app, "late {}", "warn");
                log::error(targets::app, "late {}", "error");
                // These records take the real clock, so only the shape of the time is checked.
                const std::regex out_re(R"(\d\d:\d\d:\d\d \[WARN\] late warn\n)");
                const std::regex err_re(R"(\d\d:\d\d:\d\d \[ERROR\] late error\n)");
                const std::regex file_re(
                    R"(\d\d:\d\d:\d\d \[WARN\] late warn\n\d\d:\d\d:\d\d \[ERROR\] late error\n)");
                // The files are read while the logger is still installed, so a record must have
                // been written out by the time its call returns.
                CHILD_CHECK(std::regex_match(read_file("out.txt"), out_re));
                CHILD_CHECK(std::regex_match(read_file("err.txt"), err_re));
                CHILD_CHECK(std::regex_match(read_file("debug.log"), file_re));
                return "";
              })),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalLoggingTest, SecondSetUpFailsButSetsTheThreshold) {
  EXPECT_EXIT(std::_Exit(run_child([](const TempDir& d) -> std::string {
                std::FILE* out = std::tmpfile();
                std::FILE* err = std::tmpfile();
                auto first = init_logging(Level::Info, LogOutputs{d.file("a.log"), out, err});
                CHILD_CHECK(first.ok());
                // This call asks for other outputs and another level; only the level takes effect.
                auto second = init_logging(Level::Debug, LogOutputs{d.file("b.log"), out, err});
                CHILD_CHECK(!second.ok());
                CHILD_CHECK(second.error().kind == LogSetupError::Kind::AlreadyInstalled);
                CHILD_CHECK(second.error().debug_text() == "LoggerAlreadyInstalled");
                CHILD_CHECK(enabled(Level::Debug));
                // The record must land in the first logger's a.log, and b.log must get nothing.
                log::info(targets::app, "kept");
                CHILD_CHECK(read_file(d.file("a.log")).find("[INFO] kept\n") != std::string::npos);
                CHILD_CHECK(read_file(d.file("b.log")).empty());
                return "";
              })),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(GlobalLoggingTest, FailedFileLeavesLoggingOff) {
  EXPECT_EXIT(std::_Exit(run_child([](const TempDir& d) -> std::string {
                std::FILE* out = std::tmpfile();
                // The parent directories do not exist, so opening the file fails. Both streams can
                // share one temporary file, as the test never reads it.
                auto r = init_logging(Level::Debug, LogOutputs{d.file("no/such/dir.log"), out, out});
                CHILD_CHECK(!r.ok());
                CHILD_CHECK(r.error().debug_text() ==
                            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
                // Though Debug was asked for, even Error stays off after the failure. The failed
                // attempt also does not count as installed, or the next call would be refused with
                // AlreadyInstalled.
                CHILD_CHECK(!enabled(Level::Error));
                // A later set-up still works.
                CHILD_CHECK(init_logging(Level::Info, LogOutputs{d.file("ok.log"), out, out}).ok());
                return "";
              })),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brenlow::log
