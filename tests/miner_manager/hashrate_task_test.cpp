#include "miner/hashrate_task.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <future>
#include <regex>

#include "miner_manager/miner_support.h"

namespace brenlow {
namespace {

std::string strip_sgr(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

// A short period stands in for the 10 seconds: the first tick is silent, the next one
// reports what was counted since the start, and an abort ends the task so the runtime
// runs out of work. The test runs the runtime itself until the first report is out.
TEST(HashrateTaskTest, ReportsEachPeriodAfterTheFirstTickAndEndsOnAbort) {
  testing::LogCapture::instance();
  asio::io_context io;
  auto total = std::make_shared<HashCounter>(1000);
  auto cpu = std::make_shared<HashCounter>(1000);
  auto gpu = std::make_shared<GpuHashCounters>();
  ::testing::internal::CaptureStdout();
  HashrateTask task = spawn_hashrate_logger_task(io.get_executor(), total, cpu, gpu, 2, nullptr,
                                                 std::chrono::milliseconds(100));
  const bool reported = testing::run_report_ticks(io, 1);
  task.abort();
  auto ran = std::async(std::launch::async, [&] { io.run(); });
  const bool ended = ran.wait_for(testing::kEventLimit) == std::future_status::ready;
  const std::string out = strip_sgr(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(reported);
  ASSERT_TRUE(ended) << "the aborted task kept the runtime busy";
  // 1000 hashes in 0.1 s.
  EXPECT_TRUE(std::regex_search(out, std::regex("^0\\.01 Mhash/s \\| Accepted: \\d+ - Rejected: \\d+ \\| "
                                                "Up: \\d+(s|m \\d+s|h \\d+m) \\| 2 CPU, 0 GPU\n  CPU\\[2\\] 0\\.01 Mhash/s\n")))
      << out;
}

}  // namespace
}  // namespace brenlow
