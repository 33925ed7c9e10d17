/*
 * Pins down the wording and arithmetic of the periodic hashrate report, and the watch that tells
 * it when CPU threads have run out of nonces. A report object remembers the counters of its
 * previous tick, so the tests feed it running totals and expect rates from the difference over a
 * 10 second period. The watch collects marks and clears per thread; its taken result goes into the
 * sample, where it decides whether an idle period is a stall. Everything runs on the test's own
 * thread with made-up counters, so no miner, clock or device is involved.
 */
#include "miner/hashrate.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/log_text.h"
#include "miner/mined_out.h"
#include "miner/pow_state.h"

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
  // The unit is chosen from the raw rate and rounding comes later: 999999999 is below 1e9, so it
  // stays in mega, and 999.999999 is then printed as 1000.00.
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
  // Seconds disappear from one hour on, so 3725 s (1 h 2 min 5 s) reads "1h 2m". Hours do not roll
  // over into days: 90061 s is 25 * 3600 + 61, hence "25h 1m".
  const Case cases[] = {{0, "0s"},       {59, "59s"},     {60, "1m 0s"},    {3599, "59m 59s"},
                        {3600, "1h 0m"}, {3725, "1h 2m"}, {90061, "25h 1m"}};
  for (const auto& c : cases) EXPECT_EQ(format_uptime(c.seconds), c.text) << c.seconds;
}

// The counters are running totals, not amounts per period, so a test with several ticks must pass
// the accumulated values. Shares and uptime are fixed, which keeps the middle of each summary line
// the same. The mined-out field stays unset unless a test fills it in.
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
  // A new report measures its first tick from zero: 52,000,000 hashes over 10 s give 5.2e6 per
  // second.
  const auto out = report.tick(10, sample(52'000'000, 52'000'000), false);
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], "5.20 Mhash/s | Accepted: 3 - Rejected: 0 | Up: 1h 2m | 4 CPU, 0 GPU");
  EXPECT_EQ(out.lines[1], "  CPU[4] 5.20 Mhash/s");
  EXPECT_FALSE(out.cpu_warning);
  EXPECT_FALSE(out.gpu_warning);
}

TEST(HashrateReportTest, ColouredLinesCarryTheirCodes) {
  HashrateReport report(4);
  // The device has counted nothing, yet it keeps its line because the period as a whole had
  // hashes. The last argument switches the colour codes on.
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

  // Rates come from growth since the previous tick: the total rises by 25e9 - 15e9 = 1e10, which
  // over 10 s is 1 Ghash/s, and dev1 accounts for the whole of it.
  out = report.tick(10, sample(25'000'000'000, 0, {{"dev0", 10'000'000'000}, {"dev1", 15'000'000'000}}), false);
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_EQ(out.lines[0], "1.00 Ghash/s | Accepted: 3 - Rejected: 0 | Up: 1h 2m | 0 CPU, 2 GPU");
  EXPECT_EQ(out.lines[1], "  GPU[dev0] 0.00 hash/s");  // idle device still has its line
  EXPECT_EQ(out.lines[2], "  GPU[dev1] 1.00 Ghash/s");
}

TEST(HashrateReportTest, StalledPeriodWarnsPerKindOfWorker) {
  HashrateReport report(2);
  (void)report.tick(10, sample(100, 40, {{"dev0", 60}}), false);
  // The same counters as in the tick before mean zero growth, although the totals themselves are
  // not zero. The warnings come back in fields of their own, so the lines hold just the one
  // notice.
  const auto out = report.tick(10, sample(100, 40, {{"dev0", 60}}), false);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], "[WARN] No hashes computed in the last 10.00s");
  EXPECT_EQ(out.cpu_warning, "CPU workers (2 threads) stalled. Check CPU load or configuration.");
  EXPECT_EQ(out.gpu_warning, "GPU workers (1 devices) stalled. Check GPU drivers or workload settings.");

  // With no threads and no devices there is no kind of worker to warn about, but the notice is
  // still printed, here in yellow.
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
  // The total grew by 2000 in 10 s, hence 200 hash/s. The counters are unsigned, so a plain 500 -
  // 1000 for the CPU would wrap to a huge number instead of giving zero.
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], "200.00 hash/s | Accepted: 3 - Rejected: 0 | Up: 1h 2m | 2 CPU, 1 GPU");
  EXPECT_EQ(out.lines[1], "  GPU[dev0] 200.00 hash/s");
}

// A job of 512 nonces (extranonce "ab12" in the eth form) under the pool's id.
PowState narrow_job(const std::string& id, std::uint64_t number) {
  WorkTemplate::StratumJob job;
  job.job_id = id;
  // The mask opens 16 bits, but 0xab12 holds seven of them at one, so only nine can vary: 2^9 =
  // 512 distinct nonces.
  job.nonce_mask = 0xffff;
  job.nonce_fixed = 0xab12;
  return std::move(PowState::create(WorkTemplate(std::move(job)), number)).value();
}

// The report's decision between a stall and a mined-out job, tick by tick, with what the
// four CPU threads told the watch before each tick.
TEST(HashrateReportTest, MinedOutJobIsReportedOnceAndIsNoStall) {
  // None is the quiet outcome: nothing was hashed, but a mined-out job explains it, so not even
  // the notice is printed.
  enum class Lines { Summary, NoHashes, None };
  constexpr int kNone = -1;  // the thread is not waiting on a mined-out job
  struct Tick {
    // Needs one entry for each of the four threads. An entry other than kNone is also used as an
    // index into the jobs array below, so it must be 0 or 1.
    std::vector<int> waiting_on;  // job number per thread
    std::uint64_t cpu, gpu;       // counters at the tick
    Lines lines;
    bool cpu_warning, gpu_warning;
    const char* info;
  };
  struct Case {
    const char* name;
    bool with_gpu;
    std::vector<Tick> ticks;
  };
  const std::vector<int> idle{kNone, kNone, kNone, kNone};
  const std::vector<int> all_on_0{0, 0, 0, 0};
  const char* info_0 = "All 512 nonces of job 1j0 tried; waiting for new work";
  const Case cases[] = {
      {"real stall: the threads stop hashing without a mined-out share",
       false,
       {{idle, 100, 0, Lines::Summary, false, false, nullptr},
        {idle, 100, 0, Lines::NoHashes, true, false, nullptr},
        {idle, 100, 0, Lines::NoHashes, true, false, nullptr}}},
      {"no job at all", false, {{idle, 0, 0, Lines::NoHashes, true, false, nullptr}}},
      {"three threads mined out, one stuck",
       false,
       {{{0, 0, 0, kNone}, 512, 0, Lines::Summary, false, false, nullptr},
        {{0, 0, 0, kNone}, 512, 0, Lines::NoHashes, true, false, nullptr}}},
      {"every thread mined out, over several periods",
       false,
       {{idle, 512, 0, Lines::Summary, false, false, nullptr},
        {all_on_0, 512, 0, Lines::None, false, false, info_0},
        {all_on_0, 512, 0, Lines::None, false, false, nullptr},
        {all_on_0, 512, 0, Lines::None, false, false, nullptr}}},
      {"mined out while a GPU stalls: the GPU is still warned about",
       true,
       {{idle, 512, 1000, Lines::Summary, false, false, nullptr},
        {all_on_0, 512, 1000, Lines::NoHashes, false, true, info_0},
        {all_on_0, 512, 1000, Lines::NoHashes, false, true, nullptr}}},
      {"mined out while a GPU hashes",
       true,
       {{all_on_0, 512, 1000, Lines::Summary, false, false, info_0},
        {all_on_0, 512, 2000, Lines::Summary, false, false, nullptr}}},
      {"a new job after a mined-out one is reported once again; then no work is a stall",
       false,
       {{all_on_0, 512, 0, Lines::Summary, false, false, info_0},
        {all_on_0, 512, 0, Lines::None, false, false, nullptr},
        {{1, 1, 1, 1}, 1024, 0, Lines::Summary, false, false, "All 512 nonces of job 1j1 tried; waiting for new work"},
        {{1, 1, 1, 1}, 1024, 0, Lines::None, false, false, nullptr},
        // The period began mined out: its idleness is the old job's, not a stall.
        {idle, 1024, 0, Lines::None, false, false, nullptr},
        {idle, 1024, 0, Lines::NoHashes, true, false, nullptr}}},
      {"a new job comes just before the report, before any of its nonces is counted",
       false,
       {{all_on_0, 512, 0, Lines::Summary, false, false, info_0},
        {idle, 512, 0, Lines::None, false, false, nullptr},
        {idle, 600, 0, Lines::Summary, false, false, nullptr}}},
  };
  const PowState jobs[] = {narrow_job("1j0", 0), narrow_job("1j1", 1)};
  for (const auto& c : cases) {
    // Both objects carry state from tick to tick, so they live as long as one case and are made
    // afresh for the next; otherwise a job already reported would stay silent there.
    MinedOutWatch watch(4);
    HashrateReport report(4);
    for (std::size_t t = 0; t < c.ticks.size(); ++t) {
      const Tick& tick = c.ticks[t];
      SCOPED_TRACE(fmt::format("{}, tick {}", c.name, t));
      // The threads change one at a time, as real ones would. When they move from job 0 to job 1,
      // the watch passes through mixed states, and those must not count as mined out.
      for (std::uint16_t i = 0; i < 4; ++i) {
        if (tick.waiting_on[i] == kNone) {
          watch.clear(i);
        } else {
          watch.mark(i, jobs[tick.waiting_on[i]]);
        }
      }
      std::vector<std::pair<std::string, std::uint64_t>> gpu;
      if (c.with_gpu) gpu.emplace_back("dev0", tick.gpu);
      auto s = sample(tick.cpu + tick.gpu, tick.cpu, std::move(gpu));
      // Taking uses up what the watch saw since the last take, so it happens once per tick, after
      // the marks. In the last case the second tick clears all four threads first, yet the take
      // still yields job 0 because the period began mined out; the report therefore prints nothing
      // and does not name the job again.
      s.cpu_mined_out = watch.take_mined_out();
      const auto out = report.tick(10, s, false);
      switch (tick.lines) {
        case Lines::Summary:
          ASSERT_FALSE(out.lines.empty());
          EXPECT_NE(out.lines[0].find(" | Accepted: 3"), std::string::npos) << out.lines[0];
          break;
        case Lines::NoHashes:
          EXPECT_EQ(out.lines, std::vector<std::string>{"[WARN] No hashes computed in the last 10.00s"});
          break;
        case Lines::None:
          // The message reads the first line only when the check fails, that is, when there is
          // one; on success gtest does not evaluate it.
          EXPECT_TRUE(out.lines.empty()) << out.lines[0];
          break;
      }
      EXPECT_EQ(out.cpu_warning.has_value(), tick.cpu_warning);
      EXPECT_EQ(out.gpu_warning.has_value(), tick.gpu_warning);
      // An absent info and a null expectation are turned into the same text, so one comparison
      // covers both the ticks that name a job and the silent ones.
      EXPECT_EQ(out.mined_out_info.value_or(""), tick.info ? tick.info : "");
    }
  }
}

TEST(HashrateReportTest, MinedOutJobIdIsCutAsEveryPoolText) {
  const std::string id(100'000, 'j');
  HashrateReport report(1);
  auto s = sample(0, 0);
  // The job is put straight into the sample without a watch, so the length limit is tested on the
  // report alone.
  s.cpu_mined_out = MinedOutJob{0, id, 512};
  const auto out = report.tick(10, s, false);
  EXPECT_EQ(out.mined_out_info,
            "All 512 nonces of job " + logged_text(id) + " tried; waiting for new work");
  // The sentence around the id takes 50 characters, which leaves another 50 for whatever the cut
  // adds to the text.
  EXPECT_LT(out.mined_out_info->size(), kLoggedTextLimit + 100);
}

TEST(MinedOutWatchTest, AllThreadsMustWaitOnTheSameJob) {
  const PowState old_job = narrow_job("1j0", 0), new_job = narrow_job("1j1", 1);
  // With zero threads, "every thread waits" would hold trivially; the watch must still answer no,
  // or a miner without CPU threads would seem mined out.
  MinedOutWatch none(0);
  EXPECT_FALSE(none.all_mined_out()) << "no CPU thread is not a mined-out job";

  MinedOutWatch watch(2);
  EXPECT_FALSE(watch.all_mined_out());
  watch.mark(0, old_job);
  EXPECT_FALSE(watch.all_mined_out());
  watch.mark(1, new_job);  // thread 0 has not taken the new job yet
  EXPECT_FALSE(watch.all_mined_out());
  watch.clear(0);
  watch.mark(0, new_job);
  const auto out = watch.all_mined_out();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->job, 1u);
  EXPECT_EQ(out->job_id, "1j1");
  EXPECT_EQ(out->nonces, 512u);
  // One thread leaving its wait is enough to end the present state, whatever the other still waits
  // on.
  watch.clear(1);
  EXPECT_FALSE(watch.all_mined_out());

  // The report's view of a period: mined out at any moment of it counts, once.
  MinedOutWatch period(2);
  EXPECT_FALSE(period.take_mined_out());
  period.mark(0, old_job);
  period.mark(1, old_job);
  period.clear(0);
  period.clear(1);  // a new job came before the report
  // The clears above end the present state but not the memory of the period, so the take still
  // returns the old job. The fallback value turns a missing result into a failed comparison
  // instead of a read of an empty optional.
  EXPECT_EQ(period.take_mined_out().value_or(MinedOutJob{}).job_id, "1j0");
  EXPECT_FALSE(period.take_mined_out());
  period.mark(0, new_job);
  period.mark(1, new_job);
  EXPECT_TRUE(period.take_mined_out());
  // The take just before left both threads waiting, so this period starts mined out and reports
  // 1j1 once more even though thread 0 leaves. The period after it starts with thread 0 free and
  // yields nothing.
  period.clear(0);  // still mined out when the last period ended
  EXPECT_EQ(period.take_mined_out().value_or(MinedOutJob{}).job_id, "1j1");
  EXPECT_FALSE(period.take_mined_out());
}

}  // namespace
}  // namespace brenlow
