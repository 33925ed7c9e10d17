#include "miner/block_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "common/wait.h"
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

// Pruning keeps a find that lies exactly on the cutoff, and drops it once the cutoff
// is a nanosecond later.
TEST(BlockStatsTest, PruningKeepsAFindOnTheCutoff) {
  using std::chrono::seconds;
  BlockStats stats;
  const auto at = BlockStats::Clock::now();
  for (int i = 0; i < 3; ++i) stats.record_found(at + seconds(i));
  stats.prune_before(at + seconds(1));
  EXPECT_EQ(stats.count_since(at - seconds(1)), 2u);
  stats.prune_before(at + seconds(1) + std::chrono::nanoseconds(1));
  EXPECT_EQ(stats.count_since(at - seconds(1)), 1u);
  EXPECT_EQ(stats.accepted(), 3u);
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

// A reporter wake-up prints a line only when a find lies at most 10 s back, and the line
// counts those finds and shows the record's totals.
TEST(BlockStatsTest, StatisticsLineCountsTheFindsOfTheLastTenSeconds) {
  using Clock = BlockStats::Clock;
  using std::chrono::seconds;
  using std::chrono::nanoseconds;
  BlockStats stats;
  EXPECT_EQ(due_stats_line(stats, Clock::now(), false), std::nullopt);
  const auto first = Clock::now();
  for (int i = 0; i < 3; ++i) stats.record_found(first + seconds(i));
  stats.record_rejected();
  stats.record_rejected();
  const auto last = first + seconds(2);
  EXPECT_EQ(due_stats_line(stats, last, false), "[+3] Accepted: 3 - Rejected: 2");
  // The first find exactly 10 s back still counts; a nanosecond later it no longer does.
  EXPECT_EQ(due_stats_line(stats, first + seconds(10), false), "[+3] Accepted: 3 - Rejected: 2");
  EXPECT_EQ(due_stats_line(stats, first + seconds(10) + nanoseconds(1), false), "[+2] Accepted: 3 - Rejected: 2");
  EXPECT_EQ(due_stats_line(stats, last + seconds(10), false), "[+1] Accepted: 3 - Rejected: 2");
  EXPECT_EQ(due_stats_line(stats, last + seconds(10) + nanoseconds(1), false), std::nullopt);
  stats.move_accepted_to_rejected();
  EXPECT_EQ(due_stats_line(stats, last, false), "[+3] Accepted: 2 - Rejected: 3");
}

// The reporter thread wakes 10 s after it starts, and prints the line of what it sees
// then. Finds are recorded until the line comes, so the wake-up always has some.
TEST(BlockStatsTest, ReporterPrintsItsFirstLineTenSecondsAfterItStarts) {
  using Clock = BlockStats::Clock;
  const auto& stats = BlockStats::global();
  // Standard output into a file that the test reads as the reporter writes.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(::fileno(file), STDOUT_FILENO);
  const auto read_back = [&] {
    std::string text(static_cast<std::size_t>(::lseek(::fileno(file), 0, SEEK_END)), '\0');
    ::pread(::fileno(file), text.data(), text.size(), 0);
    return text;
  };
  const auto spawned = Clock::now();
  if (!spawn_block_stats_reporter()) {
    ::dup2(saved, STDOUT_FILENO);
    GTEST_SKIP() << "the reporter of this process was started by an earlier test";
  }
  const std::uint64_t rejected = stats->rejected();
  const std::uint64_t first_accepted = stats->accepted();
  std::uint64_t accepted = first_accepted;
  std::string out;
  const bool printed = testing::eventually([&] {
    accepted = stats->accepted();
    record_block_found();
    return !(out = read_back()).empty();
  });
  const auto elapsed = Clock::now() - spawned;
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(file);
  ASSERT_TRUE(printed) << "no statistics line";
  EXPECT_GE(elapsed, std::chrono::seconds(10));
  // Read between the first find of the loop and the end of the last one.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex("\\[\\+(\\d+)\\] Accepted: (\\d+) - Rejected: (\\d+)\n"))) << out;
  EXPECT_GE(std::stoull(m[1]), 1u);
  EXPECT_GE(std::stoull(m[2]), first_accepted + 1);
  EXPECT_LE(std::stoull(m[2]), accepted + 1);
  EXPECT_EQ(std::stoull(m[3]), rejected);
}

// The pruning thread of the process-wide record forgets no find of the last 10 s: finds
// are recorded one after the other until the first of them has been pruned, and every
// find of the 10 s before that look is still there. (One kept longer only costs memory:
// the statistics line counts the last 10 s itself.)
TEST(BlockStatsTest, PruningKeepsTheFindsOfTheLastTenSeconds) {
  using Clock = BlockStats::Clock;
  const auto& stats = BlockStats::global();
  std::vector<Clock::time_point> recorded;  // just before each find's own instant
  const auto record = [&] {
    recorded.push_back(Clock::now());
    record_block_found();
  };
  record();
  const Clock::time_point first = recorded.front();
  std::size_t kept = 1;
  Clock::time_point looked = first;  // just after the last count: the prune came before it
  const auto deadline = first + testing::kEventLimit;
  while (kept == recorded.size() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    record();
    kept = stats->count_since(first);
    looked = Clock::now();
  }
  ASSERT_LT(kept, recorded.size()) << "the first find was never pruned";
  const auto recent = std::count_if(recorded.begin(), recorded.end(),
                                    [&](auto t) { return t >= looked - std::chrono::seconds(10); });
  EXPECT_GE(kept, static_cast<std::size_t>(recent)) << "a find of the last 10 s was pruned";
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
