#include "miner/hashrate_task.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <future>
#include <regex>

#include "common/captured_stdout.h"
#include "miner/block_stats.h"
#include "miner_manager/miner_support.h"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::count_in;
using testing::kReportRecord;
using testing::LogCapture;

// The report task on a runtime that the test runs itself, with its output captured.
struct ReportTask {
  ReportTask() {
    LogCapture::instance();
    ::testing::internal::CaptureStdout();
  }
  // `stats`: the record the summary shows (none: the process-wide one).
  void start(std::uint16_t cpu_threads, std::optional<Clock::duration> period,
             std::shared_ptr<const BlockStats> stats = nullptr) {
    started = Clock::now();
    task = period ? spawn_hashrate_logger_task(io.get_executor(), total, cpu, gpu, cpu_threads, nullptr, *period,
                                               std::move(stats))
                  : spawn_hashrate_logger_task(io.get_executor(), total, cpu, gpu, cpu_threads);
  }
  void count(std::uint64_t hashes) {
    total->fetch_add(hashes);
    cpu->fetch_add(hashes);
  }
  // Aborts the task and runs the runtime until it has no work left; the output so far.
  // A task that is still running after kEventLimit has its runtime stopped, so the test ends.
  std::string abort() {
    task.abort();
    auto ran = std::async(std::launch::async, [this] { io.run(); });
    ended = ran.wait_for(testing::kEventLimit) == std::future_status::ready;
    if (!ended) io.stop();
    ran.wait();
    return testing::captured_stdout_plain();
  }

  asio::io_context io;
  std::shared_ptr<HashCounter> total = std::make_shared<HashCounter>(0);
  std::shared_ptr<HashCounter> cpu = std::make_shared<HashCounter>(0);
  std::shared_ptr<GpuHashCounters> gpu = std::make_shared<GpuHashCounters>();
  HashrateTask task;
  Clock::time_point started;
  bool ended = false;
};

// A short period stands in for the 10 seconds: the first tick is silent, so the first
// report comes a period after the start with what was counted since; each later one
// covers its own period. An abort ends the task, so the runtime runs out of work.
TEST(HashrateTaskTest, ReportsEachPeriodAfterTheFirstTickAndEndsOnAbort) {
  constexpr auto kPeriod = 200ms;
  const std::size_t mark = LogCapture::instance().mark();
  ReportTask t;
  t.count(2'000'000);
  t.start(2, kPeriod);
  const auto first = testing::run_report_ticks(t.io, 1);
  const auto first_after = Clock::now() - t.started;
  t.count(6'000'000);
  const auto second = first ? testing::run_report_ticks(t.io, 1) : ::testing::AssertionFailure() << "not run";
  const std::string out = t.abort();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(t.ended) << "the aborted task kept the runtime busy";
  EXPECT_GE(first_after, kPeriod) << "the first tick reported";
  const std::string summary = " \\| Accepted: \\d+ - Rejected: \\d+ \\| Up: \\d+(s|m \\d+s|h \\d+m) \\| 2 CPU, 0 GPU\n";
  EXPECT_TRUE(std::regex_match(out, std::regex("10\\.00 Mhash/s" + summary + "  CPU\\[2\\] 10\\.00 Mhash/s\n" +
                                               "30\\.00 Mhash/s" + summary + "  CPU\\[2\\] 30\\.00 Mhash/s\n")))
      << out;
  const std::string log = LogCapture::instance().since(mark);
  EXPECT_EQ(count_in(log, kReportRecord + "0.2s\n"), 2u) << log;
}

// The seconds an uptime text may stand for: "{s}s", "{m}m {s}s" or "{h}h {m}m".
std::pair<std::uint64_t, std::uint64_t> uptime_range(const std::string& text) {
  std::smatch m;
  if (std::regex_match(text, m, std::regex("(\\d+)s"))) return {std::stoull(m[1]), std::stoull(m[1])};
  if (std::regex_match(text, m, std::regex("(\\d+)m (\\d+)s"))) {
    const auto s = std::stoull(m[1]) * 60 + std::stoull(m[2]);
    return {s, s};
  }
  if (std::regex_match(text, m, std::regex("(\\d+)h (\\d+)m"))) {
    const auto s = std::stoull(m[1]) * 3600 + std::stoull(m[2]) * 60;
    return {s, s + 59};
  }
  ADD_FAILURE() << "not an uptime: " << text;
  return {1, 0};
}

// The summary line shows the find counts of its record and the time since the record
// began, read when the report is made: for the process's own record (its counts differ,
// so a swap shows), and for one begun an hour and two minutes ago, which shows that
// however long the report takes to come.
TEST(HashrateTaskTest, SummaryShowsTheCountsAndUptimeOfItsRecord) {
  const auto& process = BlockStats::global();
  record_block_found();
  while (process->rejected() == process->accepted()) record_share_rejected();
  const auto old = std::make_shared<BlockStats>(Clock::now() - std::chrono::seconds(3725));
  old->record_found();
  old->record_rejected();
  old->record_rejected();
  for (const auto& given : {std::shared_ptr<const BlockStats>(), std::shared_ptr<const BlockStats>(old)}) {
    SCOPED_TRACE(given ? "a record begun long before" : "the process's record");
    const BlockStats& stats = given ? *given : *process;
    const auto uptime_now = [&] { return std::chrono::duration<double>(Clock::now() - stats.started()).count(); };
    ReportTask t;
    t.count(1000);
    t.start(1, 200ms, given);
    const double up_before = uptime_now();
    const auto reported = testing::run_report_ticks(t.io, 1);
    const double up_after = uptime_now();
    const std::string out = t.abort();
    ASSERT_TRUE(reported);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex("^[0-9.]+ \\S+ \\| Accepted: (\\d+) - Rejected: (\\d+) \\| Up: ([^|]+) \\| 1 CPU, 0 GPU\n")))
        << out;
    EXPECT_EQ(std::stoull(m[1]), stats.accepted()) << out;
    EXPECT_EQ(std::stoull(m[2]), stats.rejected()) << out;
    const auto [low, high] = uptime_range(m[3]);
    EXPECT_LE(static_cast<double>(low), up_after) << out;
    EXPECT_GE(static_cast<double>(high) + 1, up_before) << out;
  }
}

// A report shows the whole seconds from the start of the record to the instant it reads
// them, in each form of the uptime text.
TEST(HashrateTaskTest, SummaryShowsTheUptimeAtTheInstantOfTheSample) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    Clock::duration up;
    const char* shown;
  };
  const Case cases[] = {
      {seconds(0), "0s"},
      {milliseconds(999), "0s"},  // whole seconds
      {seconds(59), "59s"},
      {seconds(60), "1m 0s"},
      {seconds(3599), "59m 59s"},
      {seconds(3600), "1h 0m"},
      {seconds(3725), "1h 2m"},
      {seconds(-5), "0s"},  // a sample from before the start
  };
  const Clock::time_point began = Clock::now();
  for (const auto& c : cases) {
    BlockStats stats(began);
    for (int i = 0; i < 3; ++i) stats.record_found();
    const HashCounter total{52'000'000}, cpu{52'000'000};
    HashrateReport report(4);
    const auto out = report.tick(10, take_hashrate_sample(total, cpu, {}, stats, began + c.up), false);
    ASSERT_FALSE(out.lines.empty()) << c.shown;
    EXPECT_EQ(out.lines[0], std::string("5.20 Mhash/s | Accepted: 3 - Rejected: 0 | Up: ") + c.shown +
                                " | 4 CPU, 0 GPU");
  }
}

// A sample takes every counter as it stands: each GPU device's, in the map's order (shown
// at the rate counted), and the record's two counts apart.
TEST(HashrateTaskTest, SampleTakesEveryCounter) {
  BlockStats stats(Clock::now());
  for (int i = 0; i < 3; ++i) stats.record_found();
  stats.record_rejected();
  GpuHashCounters::Map gpu;
  gpu["0"] = std::make_shared<HashCounter>(10'000'000);
  gpu["1"] = std::make_shared<HashCounter>(20'000'000);
  const HashCounter total{35'000'000}, cpu{5'000'000};
  HashrateReport report(1);
  const auto sample = take_hashrate_sample(total, cpu, gpu, stats, stats.started() + std::chrono::seconds(3725));
  const std::vector<std::string> shown = {
      "3.50 Mhash/s | Accepted: 3 - Rejected: 1 | Up: 1h 2m | 1 CPU, 2 GPU",
      "  CPU[1] 0.50 Mhash/s",
      "  GPU[0] 1.00 Mhash/s",
      "  GPU[1] 2.00 Mhash/s",
  };
  EXPECT_EQ(report.tick(10, sample, false).lines, shown);
}

// Unless told otherwise the report covers 10 seconds.
TEST(HashrateTaskTest, DefaultPeriodIsTenSeconds) {
  const std::size_t mark = LogCapture::instance().mark();
  ReportTask t;
  t.start(1, std::nullopt);
  const auto reported = testing::run_report_ticks(t.io, 1);
  const auto first_after = Clock::now() - t.started;
  const std::string out = t.abort();
  ASSERT_TRUE(reported);
  EXPECT_TRUE(t.ended) << "the aborted task kept the runtime busy";
  EXPECT_EQ(out, "[WARN] No hashes computed in the last 10.00s\n");
  EXPECT_NE(LogCapture::instance().since(mark).find(kReportRecord + "10s\n"), std::string::npos);
  EXPECT_GE(first_after, 10s);
}

}  // namespace
}  // namespace brenlow
