// Pending shares and reported block hashes.
#include <gtest/gtest.h>

#include "client/stratum/share_stats.h"

namespace brenlow {
namespace {

PendingShare share(std::string job_id) {
  WorkTemplate::StratumJob job;
  job.job_id = job_id;
  return PendingShare{std::move(job_id), WorkTemplate(std::move(job))};
}

TEST(ShareStats, ReplacesByIdAndKeepsABoundedRunOfIds) {
  ShareStats stats;
  stats.insert(2, share("old"));
  stats.insert(2, share("new"));  // a later connection's share under the same id
  auto taken = stats.remove(2);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->job_id, "new");
  EXPECT_FALSE(stats.remove(2));

  // Ids wrap; inserting id N drops id N - kMaxPendingShares.
  const std::uint32_t first = 0xffffff00u;
  for (std::uint32_t i = 0; i < kMaxPendingShares + 10; ++i) stats.insert(first + i, share("j"));
  EXPECT_EQ(stats.size(), kMaxPendingShares);
  EXPECT_FALSE(stats.remove(first + 9));
  EXPECT_TRUE(stats.remove(first + 10));
  EXPECT_TRUE(stats.remove(first + kMaxPendingShares + 9));
}

TEST(ReportedBlocks, ReportsEachHashOnceUntilCleared) {
  ReportedBlocks blocks;
  EXPECT_TRUE(blocks.add("h1"));
  EXPECT_FALSE(blocks.add("h1"));
  EXPECT_TRUE(blocks.add("h2"));
  blocks.clear();
  EXPECT_TRUE(blocks.add("h1"));
}

}  // namespace
}  // namespace brenlow
