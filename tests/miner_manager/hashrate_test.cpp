#include "miner/hashrate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace brenlow {
namespace {

TEST(HashrateFormatTest, RatesPickTheirUnit) {
  struct Case {
    double rate;
    const char* shown;
  };
  const Case cases[] = {
      {0, "0.00 hash/s"},
      {999, "999.00 hash/s"},
      {1000, "0.00 Mhash/s"},  // no kilo unit
      {500000, "0.50 Mhash/s"},
      {5.2e6, "5.20 Mhash/s"},
      {999999999, "1000.00 Mhash/s"},
      {1e9, "1.00 Ghash/s"},
      {2.5e12, "2.50 Thash/s"},
      {1e15, "1000000000000000.00 hash/s"},  // beyond tera the plain unit comes back
  };
  for (const auto& c : cases) {
    const auto r = scale_hashrate(c.rate);
    EXPECT_EQ(fmt::format("{:.2f} {}", r.value, r.unit), c.shown) << c.rate;
  }
}

TEST(HashrateFormatTest, UptimeText) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  const Case cases[] = {{0, "0s"},       {59, "59s"},     {60, "1m 0s"},    {3599, "59m 59s"},
                        {3600, "1h 0m"}, {3725, "1h 2m"}, {90061, "25h 1m"}};
  for (const auto& c : cases) EXPECT_EQ(format_uptime(c.seconds), c.text) << c.seconds;
}

HashrateReport::Sample sample(std::uint64_t total, std::uint64_t cpu,
                              std::vector<std::pair<std::string, std::uint64_t>> gpu = {}) {
  HashrateReport::Sample s;
  s.total = total;
  s.cpu = cpu;
  s.gpu = std::move(gpu);
  s.accepted = 3;
  s.rejected = 0;
  s.uptime_seconds = 3725;
  return s;
}

TEST(HashrateReportTest, CpuOnlyPeriodGivesSummaryAndCpuLine) {
  HashrateReport report(4);
  const auto out = report.tick(10, sample(52'000'000, 52'000'000), false);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], "5.20 Mhash/s | Accepted: 3 - Rejected: 0 | Up: 1h 2m | 4 CPU, 0 GPU");
  EXPECT_EQ(out.lines[1], "  CPU[4] 5.20 Mhash/s");
  EXPECT_FALSE(out.cpu_warning);
  EXPECT_FALSE(out.gpu_warning);
}

TEST(HashrateReportTest, ColouredLinesCarryTheirCodes) {
  HashrateReport report(4);
  const auto out = report.tick(10, sample(52'000'000, 52'000'000, {{"dev0", 0}}), true);
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[0],
            "\x1b[1;32m5.20 Mhash/s\x1b[0m | \x1b[36mAccepted: 3 - Rejected: 0\x1b[0m | "
            "\x1b[90mUp:\x1b[0m \x1b[37m1h 2m\x1b[0m | \x1b[90m4 CPU, 1 GPU\x1b[0m");
  EXPECT_EQ(out.lines[1], "  \x1b[94mCPU[4]\x1b[0m \x1b[37m5.20\x1b[0m \x1b[37mMhash/s\x1b[0m");
  EXPECT_EQ(out.lines[2], "  \x1b[95mGPU[dev0]\x1b[0m \x1b[37m0.00\x1b[0m \x1b[37mhash/s\x1b[0m");
}

TEST(HashrateReportTest, GpuRatesAreShownAsCountedAndSumToTheTotal) {
  HashrateReport report(0);
  // First period: dev0 10^10 nonces, dev1 5*10^9; second period: only dev1 moves on.
  auto out = report.tick(10, sample(15'000'000'000, 0, {{"dev0", 10'000'000'000}, {"dev1", 5'000'000'000}}), false);
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[0], "1.50 Ghash/s | Accepted: 3 - Rejected: 0 | Up: 1h 2m | 0 CPU, 2 GPU");
  EXPECT_EQ(out.lines[1], "  GPU[dev0] 1.00 Ghash/s");
  EXPECT_EQ(out.lines[2], "  GPU[dev1] 500.00 Mhash/s");

  out = report.tick(10, sample(25'000'000'000, 0, {{"dev0", 10'000'000'000}, {"dev1", 15'000'000'000}}), false);
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[0], "1.00 Ghash/s | Accepted: 3 - Rejected: 0 | Up: 1h 2m | 0 CPU, 2 GPU");
  EXPECT_EQ(out.lines[1], "  GPU[dev0] 0.00 hash/s");  // idle device still has its line
  EXPECT_EQ(out.lines[2], "  GPU[dev1] 1.00 Ghash/s");
}

TEST(HashrateReportTest, StalledPeriodWarnsPerKindOfWorker) {
  HashrateReport report(2);
  (void)report.tick(10, sample(100, 40, {{"dev0", 60}}), false);
  const auto out = report.tick(10, sample(100, 40, {{"dev0", 60}}), false);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], "[WARN] No hashes computed in the last 10.00s");
  EXPECT_EQ(out.cpu_warning, "CPU workers (2 threads) stalled. Check CPU load or configuration.");
  EXPECT_EQ(out.gpu_warning, "GPU workers (1 devices) stalled. Check GPU drivers or workload settings.");

  HashrateReport no_workers(0);
  const auto quiet = no_workers.tick(10, sample(0, 0), true);
  ASSERT_EQ(quiet.lines.size(), 1u);
  EXPECT_EQ(quiet.lines[0], "\x1b[33m[WARN] No hashes computed in the last 10.00s\x1b[0m");
  EXPECT_FALSE(quiet.cpu_warning);
  EXPECT_FALSE(quiet.gpu_warning);
}

TEST(HashrateReportTest, OnlyGpuGrowingOmitsCpuLineAndCpuCountersGoingBackCountAsZero) {
  HashrateReport report(2);
  (void)report.tick(10, sample(1000, 1000), false);
  // The CPU counter reads lower than before (a fresh miner's counters): rate 0, no CPU line.
  const auto out = report.tick(10, sample(3000, 500, {{"dev0", 2000}}), false);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], "200.00 hash/s | Accepted: 3 - Rejected: 0 | Up: 1h 2m | 2 CPU, 1 GPU");
  EXPECT_EQ(out.lines[1], "  GPU[dev0] 200.00 hash/s");
}

}  // namespace
}  // namespace brenlow
