// Pending shares and reported block hashes.
#include <gtest/gtest.h>

#include "client/stratum/share_stats.h"

#include <memory>
#include <string>

namespace brenlow {
namespace {

PendingShare share(std::string job_id) {
  return PendingShare{std::make_shared<const std::string>(std::move(job_id)), 1700000000, 7};
}

TEST(ShareStats, ReplacesByIdAndKeepsABoundedRunOfIds) {
  ShareStats stats;
  stats.insert(2, share("old"));
  stats.insert(2, share("new"));  // a later connection's share under the same id
  auto taken = stats.remove(2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->job_id(), "new");
  EXPECT_FALSE(stats.remove(2));

  // Ids wrap; past the bound the oldest entries go first.
  const std::uint32_t first = 0xffffff00u;
  const auto max = static_cast<std::uint32_t>(kMaxPendingShares);
  for (std::uint32_t i = 0; i < max + 10; ++i) stats.insert(first + i, share("j"));
  EXPECT_EQ(stats.size(), kMaxPendingShares);
  EXPECT_FALSE(stats.remove(first + 9));
  EXPECT_TRUE(stats.remove(first + 10));
  EXPECT_TRUE(stats.remove(first + max + 9));
}

TEST(ShareStats, JobIdsCountOncePerJobAndTheirBytesAreBounded) {
  // A pool that never answers and sends 64 KiB job ids.
  const std::string long_id(64 * 1024, 'j');
  ShareStats stats;
  auto one_job = std::make_shared<const std::string>(long_id);
  for (std::uint32_t id = 0; id < 1000; ++id) stats.insert(id, PendingShare{one_job, 0, id});
  EXPECT_EQ(stats.size(), 1000u);
  EXPECT_EQ(stats.job_id_bytes(), long_id.size());  // one copy for all its shares

  ShareStats many;
  for (std::uint32_t id = 0; id < 1000; ++id) {
    many.insert(id, PendingShare{std::make_shared<const std::string>(long_id + std::to_string(id)), 0, id});
  }
  EXPECT_LE(many.job_id_bytes(), kMaxPendingJobIdBytes);
  EXPECT_EQ(many.size(), kMaxPendingJobIdBytes / (long_id.size() + 3));
  EXPECT_FALSE(many.remove(0));   // the oldest went first
  EXPECT_TRUE(many.remove(999));  // the newest stays
  // Removing and replacing give the bytes back.
  for (std::uint32_t id = 0; id < 1000; ++id) many.remove(id);
  EXPECT_EQ(many.size(), 0u);
  EXPECT_EQ(many.job_id_bytes(), 0u);
  stats.insert(5, share("short"));
  EXPECT_EQ(stats.job_id_bytes(), long_id.size() + 5);
  for (std::uint32_t id = 0; id < 1000; ++id) stats.insert(id, share("s"));
  EXPECT_EQ(stats.job_id_bytes(), 1000u);
}

TEST(NonceSet, KeepsEveryNonceOnce) {
  NonceSet set;
  const std::uint64_t edge[] = {0, 1, ~std::uint64_t{0}, 0x8000000000000000u};
  for (auto n : edge) EXPECT_TRUE(set.insert(n));
  for (auto n : edge) EXPECT_FALSE(set.insert(n));
  for (std::uint64_t n = 2; n < 100000; n += 3) EXPECT_TRUE(set.insert(n << 20));
  EXPECT_EQ(set.size(), 4u + 33333u);
  EXPECT_TRUE(set.contains(99998ull << 20));
  EXPECT_FALSE(set.contains(99999ull << 20));
  EXPECT_LE(set.bytes(), 4 * set.size() * sizeof(std::uint64_t));
}

TEST(SentShares, ALiveJobsShareIsNeverSentTwiceAfterManyShares) {
  SentShares sent;
  // 30 jobs in turn, 40,000 shares each: more than a million shares in all.
  for (int j = 0; j < 30; ++j) {
    const std::string job = "job" + std::to_string(j);
    for (std::uint64_t n = 0; n < 40000; ++n) ASSERT_TRUE(sent.add(job, n * 7).job);
    // Found again by another thread, or after the same job came once more.
    EXPECT_FALSE(sent.add(job, 0).job);
    EXPECT_FALSE(sent.add(job, 39999 * 7).job);
    EXPECT_LE(sent.job_count(), kRememberedJobs);
  }
  // The current job and the few before it are still remembered; older ones are not.
  for (int j = 30 - static_cast<int>(kRememberedJobs); j < 30; ++j) {
    EXPECT_FALSE(sent.add("job" + std::to_string(j), 7000).job) << j;
  }
  EXPECT_TRUE(sent.add("job0", 7000).job);
  EXPECT_EQ(sent.add("job29", 7).job, nullptr);
  // The same nonce of another job is a share of its own.
  EXPECT_TRUE(sent.add("other", 7).job);
}

TEST(SentShares, NoncesAreBoundedEvenForOneJob) {
  SentShares sent;
  const std::string id(64 * 1024, 'x');
  for (int j = 0; j < 3; ++j) ASSERT_TRUE(sent.add(id + std::to_string(j), 1).job);
  int full_reports = 0;
  const std::uint64_t total = kMaxRememberedNonces + 1000;
  for (std::uint64_t n = 1; n <= total; ++n) {
    auto added = sent.add(id, n);
    ASSERT_TRUE(added.job) << n;
    full_reports += added.job_full;
  }
  EXPECT_EQ(full_reports, 1);
  EXPECT_EQ(sent.nonce_count(), kMaxRememberedNonces);
  EXPECT_EQ(sent.job_count(), 1u);  // the older jobs made room first
  // What it remembers stays remembered; the job id is kept once.
  EXPECT_FALSE(sent.add(id, 1).job);
  EXPECT_FALSE(sent.add(id, kMaxRememberedNonces).job);
  EXPECT_LE(sent.bytes(), 16u << 20);
}

TEST(ReportedBlocks, ReportsEachHashOnceUntilCleared) {
  ReportedBlocks blocks;
  EXPECT_TRUE(blocks.add("h1"));
  EXPECT_FALSE(blocks.add("h1"));
  EXPECT_TRUE(blocks.add("h2"));
  blocks.clear();
  EXPECT_TRUE(blocks.add("h1"));
}

TEST(ReportedBlocks, ForgetsTheOldestHashesBeyondEitherBound) {
  // Many short hashes: bounded by count.
  ReportedBlocks blocks;
  const auto hash = [](std::size_t i) { return std::to_string(i) + "h"; };
  for (std::size_t i = 0; i < kMaxReportedBlocks + 10; ++i) ASSERT_TRUE(blocks.add(hash(i)));
  EXPECT_EQ(blocks.size(), kMaxReportedBlocks);
  EXPECT_FALSE(blocks.add(hash(kMaxReportedBlocks + 9)));  // still remembered: no second report
  EXPECT_FALSE(blocks.add(hash(10)));                      // the oldest one kept
  EXPECT_TRUE(blocks.add(hash(9)));                        // forgotten, so reported again
  EXPECT_TRUE(blocks.add(hash(10)));                       // ... which pushed out the oldest

  // A pool that names a new 48,000-character hash in every verdict: bounded by bytes.
  ReportedBlocks long_ones;
  const auto long_hash = [](std::size_t i) {
    std::string h = std::to_string(i) + "-";
    h.resize(48000, 'b');
    return h;
  };
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_TRUE(long_ones.add(long_hash(i)));
  EXPECT_LE(long_ones.bytes(), kMaxReportedBlockBytes);
  EXPECT_EQ(long_ones.size(), kMaxReportedBlockBytes / 48000);
  EXPECT_FALSE(long_ones.add(long_hash(999)));
  EXPECT_FALSE(long_ones.add(long_hash(1000 - long_ones.size())));
  EXPECT_TRUE(long_ones.add(long_hash(999 - long_ones.size())));
  long_ones.clear();
  EXPECT_EQ(long_ones.size(), 0u);
  EXPECT_EQ(long_ones.bytes(), 0u);
  EXPECT_TRUE(long_ones.add(long_hash(999)));
}

}  // namespace
}  // namespace brenlow
