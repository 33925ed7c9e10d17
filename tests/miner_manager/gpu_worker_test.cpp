#include "miner/gpu_worker.h"

#include <gtest/gtest.h>

#include <future>

#include "common/captured_stdout.h"
#include "miner/block_stats.h"
#include "miner_manager/miner_support.h"
#include "pow/header_hash.h"
#include "miner_manager/software_gpu.h"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::kEventLimit;
using testing::LogCapture;
using testing::logged_since;
using testing::SoftwareGpuControl;
using testing::SoftwareWorkerSpec;

// One GPU worker thread on a software device, with its slot and found-block channel.
// `start` marks the log just before the thread begins.
struct GpuRig {
  explicit GpuRig(std::string id, std::size_t capacity = 100) : id(std::move(id)) {
    start = LogCapture::instance().mark();
    auto [tx, rx_] = make_found_block_channel(capacity);
    rx = std::move(rx_);
    auto [pub, receiver] = TemplateSlot::create();
    publisher = std::move(pub);
    GpuWorkerContext ctx{std::make_unique<SoftwareWorkerSpec>(this->id, 64, 1, control), std::move(receiver),
                         std::move(tx), total, device, stop.get_token()};
    result = std::async(std::launch::async, [ctx = std::move(ctx)]() mutable { return gpu_worker_thread(std::move(ctx)); });
  }
  ~GpuRig() {
    stop.request_stop();
    if (result.valid()) result.wait();
  }
  void publish(WorkTemplate t) { ASSERT_TRUE(publisher.publish(SlotValue(PowState::create(std::move(t), 7).value())).ok()); }
  WorkerResult close_and_wait() {
    EXPECT_TRUE(publisher.publish(SlotValue(SlotValue::CloseCommand)).ok());
    EXPECT_EQ(result.wait_for(kEventLimit), std::future_status::ready) << "worker did not see the close command";
    return result.get();
  }

  std::string id;
  std::size_t start = 0;
  std::shared_ptr<SoftwareGpuControl> control = std::make_shared<SoftwareGpuControl>();
  std::shared_ptr<HashCounter> total = std::make_shared<HashCounter>(0);
  std::shared_ptr<HashCounter> device = std::make_shared<HashCounter>(0);
  std::stop_source stop;
  FoundBlockReceiver rx;
  SlotPublisher publisher;
  std::future<WorkerResult> result;
};

TEST(GpuWorkerTest, NodeBlockFindIsCheckedReportedSentOnceThenTheWorkerWaits) {
  GpuRig rig("soft-node");
  const auto& stats = BlockStats::global();
  if (stats->accepted() + 1 == stats->rejected()) record_share_rejected();  // a swap of the two shows
  const std::uint64_t accepted = stats->accepted(), rejected = stats->rejected();
  ::testing::internal::CaptureStdout();
  rig.publish(testing::easy_block());
  auto found = testing::receive_within(rig.rx);
  const std::string out = testing::captured_stdout_plain();
  ASSERT_TRUE(found);
  testing::expect_valid_proof(*found);
  // Reported before it was sent, with the hash of the header that carries the winning nonce.
  const auto& header = *found->as_block()->header();
  EXPECT_NE(out.find(">> BLOCK FOUND <<\n   Hash: " +
                     format_hash_hex(block_header_hash(header, header.timestamp(), header.nonce()).value()) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("   Accepted: {} - Rejected: {}\n", accepted + 1, rejected)), std::string::npos)
      << out;
  // The state is dropped after a node block find: once the batch that held it is counted,
  // the worker says it waits, and that batch stays the only one.
  ASSERT_TRUE(eventually([&] {
    const std::string here = LogCapture::instance().since(rig.start);
    const auto counted = here.find("GPU soft-node: Adding ");
    return counted != std::string::npos && here.find("GPU soft-node: Waiting for new state", counted) != std::string::npos;
  }));
  EXPECT_EQ(rig.control->batches_done.load(), 1u);
  EXPECT_FALSE(rig.rx.try_receive());
  EXPECT_EQ(rig.total->load(), rig.device->load());
  EXPECT_TRUE(rig.close_and_wait().ok());
  EXPECT_EQ(rig.control->live_workers.load(), 0);
  EXPECT_TRUE(LogCapture::instance().contains("GPU soft-node: Waiting for new state"));
  EXPECT_TRUE(LogCapture::instance().contains("GPU soft-node: Received close command"));
}

TEST(GpuWorkerTest, PoolJobFindsKeepComingWithinMaskAndFixedBits) {
  GpuRig rig("soft-pool");
  const std::uint64_t mask = 0xffffffffull, fixed = 0xabcd00000000ull;
  rig.publish(testing::easy_job("job-1", 4, mask, fixed));
  for (int i = 0; i < 5; ++i) {
    auto found = testing::receive_within(rig.rx);
    ASSERT_TRUE(found);
    testing::expect_valid_proof(*found);
    EXPECT_EQ(found->as_job()->job_id, "job-1");
    EXPECT_EQ(testing::nonce_of(*found) & ~mask, fixed);
  }
  EXPECT_TRUE(rig.close_and_wait().ok());
  EXPECT_TRUE(LogCapture::instance().contains("GPU soft-pool: Closing thread"));
  EXPECT_TRUE(LogCapture::instance().contains("GPU soft-pool: Adding "));
}

TEST(GpuWorkerTest, WrongNonceIsWarnedAndDroppedButTheBatchIsCounted) {
  GpuRig rig("soft-wrong");
  rig.control->report_wrong_nonce = true;
  rig.publish(testing::easy_job("job-w", 4, ~0ull, 0));
  ASSERT_TRUE(eventually([&] { return rig.control->reported.load() >= 3; }));
  EXPECT_TRUE(rig.close_and_wait().ok());
  EXPECT_FALSE(rig.rx.try_receive());
  EXPECT_GT(rig.total->load(), 0u);
  EXPECT_TRUE(LogCapture::instance().contains("GPU soft-wrong: Invalid nonce "));
  // The record names the target in 64 hex digits, byte 0 first.
  EXPECT_TRUE(LogCapture::instance().contains(", Target: " + std::string(62, 'f') + "3f"));
}

// The worker's own check on the CPU decides: a job of one nonce whose value is one above
// the target is warned about and dropped, one whose value equals the target is a find.
TEST(GpuWorkerTest, ValueEqualToTheTargetIsAFindAndOneAboveIsWarned) {
  constexpr std::uint64_t kOnly = 0x77000000a1ull;
  GpuRig rig("soft-edge");
  const auto one_nonce_job = [](const char* id, Uint256 target) {
    WorkTemplate job = testing::easy_job(id, 1, 0, kOnly);
    job.as_job()->target = target;
    return job;
  };
  const Uint256 pow = PowState::create(one_nonce_job("probe", Uint256()), 0)->pow_value(kOnly);

  rig.control->report_wrong_nonce = true;  // the device reports the nonce that misses
  rig.publish(one_nonce_job("above", testing::one_less(pow)));
  ASSERT_TRUE(logged_since(rig.start, fmt::format("GPU soft-edge: Invalid nonce {}, GPU hash: {}, Target: {}", kOnly,
                                                  format_hash_hex(pow), format_hash_hex(testing::one_less(pow)))));
  EXPECT_FALSE(rig.rx.try_receive()) << "a value one above the target was sent";

  // Counted from after the publish: a batch under way may still end on the old state, but
  // the worker looks at the slot after it, so the second batch counted ran on the new one.
  rig.control->report_wrong_nonce = false;
  rig.publish(one_nonce_job("equal", pow));
  const std::size_t mark = LogCapture::instance().mark();
  ASSERT_TRUE(logged_since(mark, "GPU soft-edge: Adding ", 2));
  auto found = rig.rx.try_receive();
  ASSERT_TRUE(found) << "a value equal to the target was not a find";
  EXPECT_EQ(found->as_job()->job_id, "equal");
  EXPECT_EQ(testing::nonce_of(*found), kOnly);
}

// A state's nonces run out once more than 18446744073709451615 were tried on it: batches
// of a fifth of that reach it exactly and go on; batches of a sixteenth of one more pass
// it with the sixteenth batch, which ends the thread.
TEST(GpuWorkerTest, ExhaustionComesWithTheFirstBatchAboveTheLimit) {
  constexpr std::uint64_t kLimit = 18446744073709451615ull;
  static_assert(kLimit % 5 == 0 && (kLimit + 1) % 16 == 0);
  {
    GpuRig rig("soft-at-limit");
    rig.control->claimed_nonces = kLimit / 5;
    rig.publish(testing::easy_job("job-at", ~0ull, ~0ull, 0));
    ASSERT_TRUE(eventually([&] {
      return rig.control->batches_done.load() > 5 || rig.result.wait_for(0s) == std::future_status::ready;
    }));
    EXPECT_NE(rig.result.wait_for(0s), std::future_status::ready) << "ended with exactly the limit tried";
    EXPECT_TRUE(rig.close_and_wait().ok());
  }
  GpuRig rig("soft-above-limit");
  rig.control->claimed_nonces = (kLimit + 1) / 16;
  rig.publish(testing::easy_job("job-above", ~0ull, ~0ull, 0));
  ASSERT_EQ(rig.result.wait_for(kEventLimit), std::future_status::ready) << "no exhaustion";
  auto r = rig.result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Nonce exhaustion detected");
  EXPECT_EQ(rig.control->batches_done.load(), 16u);
}

// 0 on the output means the batch found nothing: it is never checked, so a device
// without finds causes no warning, and its batches are still counted.
TEST(GpuWorkerTest, ReportedZeroIsNoFindAndNotChecked) {
  GpuRig rig("soft-none");
  rig.publish(testing::easy_job("job-n", ~0ull, ~0ull, 0));  // about one nonce in 2^63 wins
  ASSERT_TRUE(logged_since(rig.start, "GPU soft-none: Adding 64 hashes", 3));
  EXPECT_EQ(rig.control->reported.load(), 0u);
  EXPECT_EQ(LogCapture::instance().since(rig.start).find("GPU soft-none: Invalid nonce"), std::string::npos);
  EXPECT_FALSE(rig.rx.try_receive());
  EXPECT_GE(rig.device->load(), 3 * 64u);
  EXPECT_TRUE(rig.close_and_wait().ok());
}

// A device whose sync keeps failing: one retry at once, then a pause between attempts,
// nothing counted, and the close command still gets through.
TEST(GpuWorkerTest, FailingDeviceIsRetriedWithPausesAndStillSeesTheClose) {
  GpuRig rig("soft-dead");
  rig.control->fail_syncs = -1;
  rig.publish(testing::easy_job("job-d", 4, ~0ull, 0));
  // The device's own clock: from the second failure on, each attempt waits out the
  // 500 ms pause (written out, so a slip in the setting shows).
  ASSERT_TRUE(eventually([&] { return rig.control->sync_times().size() >= 4; }));
  const auto syncs = rig.control->sync_times();
  EXPECT_GE(syncs[2].begin - syncs[1].end, 500ms) << "no pause after the second failure";
  EXPECT_GE(syncs[3].begin - syncs[2].end, 500ms) << "no pause after the third failure";
  // The worker is in a pause or about to be: the close still reaches it.
  EXPECT_TRUE(rig.close_and_wait().ok());
  EXPECT_EQ(rig.total->load(), 0u);
  EXPECT_TRUE(LogCapture::instance().contains("GPU soft-dead: CUDA sync failed: software device lost"));
  EXPECT_TRUE(LogCapture::instance().contains("GPU soft-dead: Closing thread"));
}

TEST(GpuWorkerTest, FailedCopyIsLoggedAndTheBatchRunsAgain) {
  GpuRig rig("soft-copy");
  rig.control->fail_copies = 1;
  rig.publish(testing::easy_job("job-c", 2, ~0ull, 0));
  auto found = testing::receive_within(rig.rx);
  ASSERT_TRUE(found);
  testing::expect_valid_proof(*found);
  EXPECT_TRUE(rig.close_and_wait().ok());
  EXPECT_TRUE(LogCapture::instance().contains(
      "GPU soft-copy: Failed to copy output: software device output unreadable"));
}

TEST(GpuWorkerTest, NoWorkDropsTheStateAndNewWorkResetsIt) {
  GpuRig rig("soft-switch");
  rig.publish(testing::easy_job("job-a", 1 << 20, ~0ull, 0));
  ASSERT_TRUE(eventually([&] { return rig.control->batches_done.load() > 0; }));
  const auto& log = LogCapture::instance();
  const std::size_t mark = log.mark();
  ASSERT_TRUE(rig.publisher.publish(SlotValue(SlotValue::NoWork)).ok());
  // The batch under way may still finish; once the worker says it waits, none may follow.
  ASSERT_TRUE(eventually([&] { return log.since(mark).find("GPU soft-switch: Waiting for new state") != std::string::npos; }));
  const auto batches = rig.control->batches_done.load();
  std::this_thread::sleep_for(100ms);  // only a further look: the record already proves it
  EXPECT_EQ(rig.control->batches_done.load(), batches) << "still mining without work";
  rig.publish(testing::easy_job("job-b", 1 << 20, ~0ull, 0));
  ASSERT_TRUE(eventually([&] { return rig.control->batches_done.load() > batches; }));
  EXPECT_TRUE(rig.close_and_wait().ok());
}

TEST(GpuWorkerTest, ClosedSlotWhileMiningIsACrashAndWhileWaitingAnOrderlyEnd) {
  {
    GpuRig rig("soft-closed-mining");
    rig.publish(testing::easy_job("job-x", 1 << 20, ~0ull, 0));
    ASSERT_TRUE(eventually([&] { return rig.control->batches_done.load() > 0; }));
    rig.publisher.close();
    ASSERT_EQ(rig.result.wait_for(kEventLimit), std::future_status::ready);
    auto r = rig.result.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Channel is closed");
    EXPECT_FALSE(r.error().fatal);
    EXPECT_TRUE(LogCapture::instance().contains("GPU soft-closed-mining: Thread crashed: Channel is closed"));
  }
  {
    GpuRig rig("soft-closed-waiting");
    // The second record: the first look took the slot's initial NoWork, this wait blocks.
    ASSERT_TRUE(logged_since(rig.start, "GPU soft-closed-waiting: Waiting for new state", 2));
    rig.publisher.close();
    ASSERT_EQ(rig.result.wait_for(kEventLimit), std::future_status::ready);
    EXPECT_TRUE(rig.result.get().ok());
    EXPECT_TRUE(LogCapture::instance().contains("GPU soft-closed-waiting: Channel error: Channel is closed"));
  }
}

TEST(GpuWorkerTest, StopRequestEndsAWorkerBlockedOnAFullChannel) {
  GpuRig rig("soft-full", 1);
  rig.publish(testing::easy_job("job-f", 1, ~0ull, 0));  // every nonce wins
  ASSERT_TRUE(eventually([&] { return rig.control->reported.load() >= 2; }));  // one sent, one blocked
  rig.stop.request_stop();
  ASSERT_EQ(rig.result.wait_for(kEventLimit), std::future_status::ready);
  auto r = rig.result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Forced shutdown");
  EXPECT_TRUE(r.error().fatal);
}

}  // namespace
}  // namespace brenlow
