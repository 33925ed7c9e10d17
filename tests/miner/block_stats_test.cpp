/*
 * Exercises the block statistics from the bottom up: turning seconds and an offset into a date,
 * choosing which time a report shows, counting accepted and rejected finds, and laying out the
 * report lines. The counting tests use local objects where they can. The global record and the
 * reporter thread last for the whole process, so their tests compare against a value read
 * beforehand instead of assuming a fresh start.
 */
#include "miner/block_stats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "miner/local_time.h"

namespace brenlow {
namespace {

TEST(LocalTimeTest, FormatsDatesInTheGivenOffset) {
  struct Case {
    std::int64_t seconds;
    std::int32_t offset;
    const char* text;  // nullptr: cannot be shown
  };
  // The limits apply to the shifted time, not to the input: the largest shown second fails with
  // offset 1, while 90000 seconds beyond it passes with offset -90000. The INT64 extremes must be
  // refused as well. Year 0000 exists, so the second before it falls in -0001.
  const Case cases[] = {
      {1700000000, 0, "2023-11-14 22:13:20"},
      {1700000000, 3600, "2023-11-14 23:13:20"},
      {1700000000, -23 * 3600, "2023-11-13 23:13:20"},
      {0, 0, "1970-01-01 00:00:00"},
      {1, 0, "1970-01-01 00:00:01"},
      {-1, 0, "1969-12-31 23:59:59"},
      {951782400, 0, "2000-02-29 00:00:00"},
      {kMaxShownUnixSeconds, 0, "9999-12-31 23:59:59"},
      {kMaxShownUnixSeconds, 1, nullptr},
      {kMinShownUnixSeconds, 0, "-9999-01-01 00:00:00"},
      {kMinShownUnixSeconds, -1, nullptr},
      // Offsets of more than a day exist (up to 25:59:59) and bring such times into range.
      {kMaxShownUnixSeconds + 90000, -90000, "9999-12-31 23:59:59"},
      {kMinShownUnixSeconds - 93599, 93599, "-9999-01-01 00:00:00"},
      {-62135596800, 0, "0001-01-01 00:00:00"},
      {-62135596801, 0, "0000-12-31 23:59:59"},
      {-62167219201, 0, "-0001-12-31 23:59:59"},
      {INT64_MAX, 0, nullptr},
      {INT64_MIN, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto r = format_local_datetime(c.seconds, c.offset);
    if (c.text == nullptr) {
      EXPECT_FALSE(r.ok()) << c.seconds;
    } else {
      ASSERT_TRUE(r.ok()) << c.seconds;
      EXPECT_EQ(*r, c.text) << c.seconds;
    }
  }
}

TEST(LocalTimeTest, OffsetComesFromTheTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied before TZ is changed, because setenv may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(local_utc_offset_seconds(), 0);
  ::setenv("TZ", "XYZ-5:30", 1);  // five and a half hours east of UTC
  ::tzset();
  // POSIX TZ strings count hours west of UTC as positive, so -5:30 lies east and gives +19800
  // seconds.
  EXPECT_EQ(local_utc_offset_seconds(), 5 * 3600 + 1800);
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(BlockStatsTest, ReportTimesFollowTheTemplateKind) {
  const std::int64_t now = 1700000000;
  // Node times are milliseconds and lose their fraction: 1999 becomes 1. Zero and negative times
  // fall back to now.
  EXPECT_EQ(node_block_report_seconds(1999, now), 1);
  EXPECT_EQ(node_block_report_seconds(1700000000000, now), 1700000000);
  EXPECT_EQ(node_block_report_seconds(0, now), now);
  EXPECT_EQ(node_block_report_seconds(-5000, now), now);
  EXPECT_EQ(node_block_report_seconds(253402300799999, now), 253402300799);
  EXPECT_EQ(node_block_report_seconds(253402300800000, now), 0);  // beyond year 9999: the epoch

  // Pool times are already seconds. Zero or a time outside the showable range gives now, unlike
  // the node case above, which gives 0 past year 9999.
  EXPECT_EQ(pool_job_report_seconds(0, now), now);
  EXPECT_EQ(pool_job_report_seconds(1650000000, now), 1650000000);
  EXPECT_EQ(pool_job_report_seconds(253402300800, now), now);
  // All bits set reads as -1, one second before the epoch and still showable; the top bit alone
  // reads as INT64_MIN, which is out of range.
  EXPECT_EQ(pool_job_report_seconds(UINT64_MAX, now), -1);  // read as signed
  EXPECT_EQ(pool_job_report_seconds(0x8000000000000000ull, now), now);
}

TEST(BlockStatsTest, CountsPruneAndAccepted) {
  BlockStats stats;
  const auto before = BlockStats::Clock::now();
  for (int i = 0; i < 3; ++i) stats.record_found();
  EXPECT_EQ(stats.accepted(), 3u);
  EXPECT_EQ(stats.rejected(), 0u);
  EXPECT_EQ(stats.count_since(before), 3u);
  EXPECT_EQ(stats.count_since(BlockStats::Clock::now() + std::chrono::seconds(1)), 0u);
  stats.prune_before(before);  // keeps instants at or after the cutoff
  // Looking from a second earlier shows that pruning itself kept the three finds, whatever the
  // query's own bound.
  EXPECT_EQ(stats.count_since(before - std::chrono::seconds(1)), 3u);
  stats.prune_before(BlockStats::Clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(stats.count_since(before - std::chrono::seconds(1)), 0u);
  EXPECT_EQ(stats.accepted(), 3u);  // pruning never lowers the count
  // The object was built just before the first clock reading, hence the second of slack.
  EXPECT_GE(stats.started(), before - std::chrono::seconds(1));
}

TEST(BlockStatsTest, RefusedFindsCountAsRejected) {
  BlockStats stats;
  const auto before = BlockStats::Clock::now();
  stats.record_found();
  stats.record_found();
  stats.record_rejected();  // a refused share: never counted as accepted
  stats.move_accepted_to_rejected();  // a block refused after it was counted
  EXPECT_EQ(stats.accepted(), 1u);
  EXPECT_EQ(stats.rejected(), 2u);
  // Neither kind of refusal touches the recorded instants: the plain rejection adds none and the
  // move removes none.
  EXPECT_EQ(stats.count_since(before), 2u);  // both were finds
  BlockStats empty;
  empty.move_accepted_to_rejected();
  // With nothing accepted the unsigned count stays at 0 instead of wrapping, yet the rejection is
  // still counted.
  EXPECT_EQ(empty.accepted(), 0u);
  EXPECT_EQ(empty.rejected(), 1u);
}

TEST(BlockStatsTest, GlobalRecordIsCreatedOnce) {
  const auto& a = BlockStats::global();
  // Other code in this process may already have counted finds, so only the difference is checked.
  const std::uint64_t before = a->accepted();
  record_block_found();
  EXPECT_EQ(BlockStats::global().get(), a.get());
  EXPECT_EQ(a->accepted(), before + 1);
}

// The threads of this process, from /proc.
std::size_t thread_count() {
  std::size_t n = 0;
  // Linux lists one entry per thread in this directory.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(BlockStatsTest, ReporterThreadIsStartedOnce) {
  (void)BlockStats::global();  // its pruning thread is not the reporter's
  const std::size_t before = thread_count();
  // False if something in this process started the reporter earlier; the expected thread count
  // allows for both outcomes.
  const bool started = spawn_block_stats_reporter();
  const std::size_t after_first = thread_count();
  EXPECT_EQ(after_first, before + (started ? 1 : 0));
  EXPECT_FALSE(spawn_block_stats_reporter());
  EXPECT_FALSE(spawn_block_stats_reporter());
  EXPECT_EQ(thread_count(), after_first);
}

TEST(BlockStatsTest, ReportTexts) {
  EXPECT_EQ(format_stats_line(2, 5, 0, false), "[+2] Accepted: 5 - Rejected: 0");
  // The cyan run covers both numbers and the text between them, with a single reset at the end.
  EXPECT_EQ(format_stats_line(2, 5, 0, true),
            "\x1b[32m[+2]\x1b[0m \x1b[37mAccepted:\x1b[0m \x1b[36m5 - Rejected: 0\x1b[0m");

  const auto lines = format_block_found_report("ab", "2023-11-14 22:13:20", 5, 0, false);
  const std::vector<std::string> expected = {
      "", ">> BLOCK FOUND <<", "   Hash: ab", "   Time: 2023-11-14 22:13:20",
      "   Accepted: 5 - Rejected: 0", ""};
  EXPECT_EQ(lines, expected);
  // Bold bright yellow title, bright black labels, cyan values and a white time.
  const std::vector<std::string> coloured = {
      "",
      "\x1b[1;93m>> BLOCK FOUND <<\x1b[0m",
      "   \x1b[90mHash:\x1b[0m \x1b[36mab\x1b[0m",
      "   \x1b[90mTime:\x1b[0m \x1b[37mt\x1b[0m",
      "   \x1b[90mAccepted:\x1b[0m \x1b[36m1 - Rejected: 0\x1b[0m",
      ""};
  // The time is passed in as finished text and printed unchanged, so a bare "t" will do.
  EXPECT_EQ(format_block_found_report("ab", "t", 1, 0, true), coloured);
}

}  // namespace
}  // namespace brenlow
