#include "miner/miner_manager.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <future>
#include <regex>

#include "common/style.h"
#include "miner/block_stats.h"
#include "miner/system_info.h"
#include "miner_manager/miner_support.h"
#include "miner_manager/software_gpu.h"
#include "protowire/encode.h"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using Outcome = WorkerJoinReport::Outcome;
using testing::count_in;
using testing::eventually;
using testing::kEventLimit;
using testing::LogCapture;
using testing::logged_since;
using testing::SoftwareGpuControl;
using testing::SoftwarePlugin;

// A runtime for the hashrate task, run on a thread of its own once started (a test that
// runs the report's ticks itself starts it only after the stop). Once the miner has
// stopped, the aborted task leaves it without work and run() returns.
struct Runtime {
  Runtime() { LogCapture::instance(); }
  void start() { ran = std::async(std::launch::async, [this] { io.run(); }); }
  bool ended() { return ran.wait_for(kEventLimit) == std::future_status::ready; }
  asio::io_context io;
  std::future<void> ran;
};

// Stop limits that a slow machine cannot outlast: the join waits until a mining worker has
// seen the close (a CPU thread looks at the slot every 128 nonces, which a sanitizer on a
// busy machine can stretch past the stop's 1 s), and a forced worker is joined once it has
// ended. Only a worker that never ends would make a test wait them out.
constexpr StopLimits kPatientStop{kEventLimit, kEventLimit};
// The stop's own 1 s before it forces, but a forced worker is waited for until it ends.
constexpr StopLimits kPatientGrace{kWorkerJoinLimit, kEventLimit};

TEST(MinerManagerTest, CpuAndGpuWorkersMineNodeBlocksAndPoolJobs) {
  Runtime rt;
  auto [tx, rx] = make_found_block_channel(100);
  auto control = std::make_shared<SoftwareGpuControl>();
  SoftwarePlugin plugin({"soft0"}, true, 64, control);
  Plugin* plugins[] = {&plugin};
  const auto& log = LogCapture::instance();
  const std::size_t start = log.mark();
  MinerManager miner(std::move(tx), 2, plugins, rt.io.get_executor(), kHashratePeriod, kPatientStop);
  rt.start();
  ASSERT_EQ(miner.worker_count(), 3u);

  // A node block: each of the three workers finds it once, then waits.
  ASSERT_TRUE(miner.process_block_template(testing::easy_block()).ok());
  for (int i = 0; i < 3; ++i) {
    auto found = testing::receive_within(rx);
    ASSERT_TRUE(found) << "find " << i;
    ASSERT_TRUE(found->is_block());
    EXPECT_EQ(found->as_block()->body(), encode_block_body(testing::easy_node_block()));  // the rest travels along
    testing::expect_valid_proof(*found);
  }
  // The device's first batch holds its find; once it has counted that batch it says it
  // waits. The CPU threads say nothing: every block find of the run is counted below.
  ASSERT_TRUE(eventually([&] {
    const std::string here = log.since(start);
    const auto counted = here.find("GPU soft0: Adding ");
    return counted != std::string::npos && here.find("GPU soft0: Waiting for new state", counted) != std::string::npos;
  }));
  EXPECT_EQ(control->batches_done.load(), 1u);
  EXPECT_FALSE(rx.try_receive()) << "a worker mined on after its node block find";
  EXPECT_GE(control->reported.load(), 1u);

  // A pool job: finds keep coming from every kind of worker, inside the mask and fixed bits.
  const std::uint64_t mask = 0xffffffffull, fixed = 0x5a00000000ull;
  const auto gpu_reports = control->reported.load();
  ASSERT_TRUE(miner.process_block_template(testing::easy_job("pool-job", 4, mask, fixed)).ok());
  for (int i = 0; i < 20; ++i) {
    auto found = testing::receive_within(rx);
    ASSERT_TRUE(found) << "share " << i;
    ASSERT_FALSE(found->is_block());
    EXPECT_EQ(found->as_job()->job_id, "pool-job");
    EXPECT_EQ(testing::nonce_of(*found) & ~mask, fixed);
    testing::expect_valid_proof(*found);
  }
  EXPECT_TRUE(eventually([&] { return control->reported.load() > gpu_reports; }));

  // Whatever is still sent until the stop; a worker that mined on after its node block
  // find would have sent more block finds, at the latest before its next look at the slot.
  auto drain = std::async(std::launch::async, [&rx = rx] {
    std::size_t blocks = 0;
    while (auto found = rx.receive_blocking()) blocks += found->is_block() ? 1 : 0;
    return blocks;
  });
  const auto reports = miner.stop();
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& r : reports) EXPECT_EQ(r.outcome, Outcome::Closed) << r.message;
  EXPECT_TRUE(rt.ended()) << "the hashrate task was not aborted";
  EXPECT_EQ(control->live_workers.load(), 0);
  ASSERT_EQ(drain.wait_for(kEventLimit), std::future_status::ready) << "the workers' senders were not released";
  EXPECT_EQ(drain.get(), 0u) << "a worker mined on after its node block find";

  // Every hash is in the total, split between the CPU counter and the device's counter.
  std::shared_ptr<HashCounter> gpu;
  {
    std::lock_guard lock(miner.gpu_hashes()->mutex);
    ASSERT_EQ(miner.gpu_hashes()->by_id.size(), 1u);
    gpu = miner.gpu_hashes()->by_id.at("soft0");
  }
  EXPECT_GT(miner.cpu_hashes()->load(), 0u);
  EXPECT_GT(gpu->load(), 0u);
  EXPECT_EQ(miner.total_hashes()->load(), miner.cpu_hashes()->load() + gpu->load());

  EXPECT_TRUE(log.contains("Launching 2 CPU threads"));
  EXPECT_TRUE(log.contains("Found GPU specs, launching GPU threads"));
  EXPECT_TRUE(log.contains("Launching GPU miner for device: soft0."));
  EXPECT_TRUE(log.contains("Closing miner"));
  EXPECT_TRUE(log.contains("Sent close command to workers"));
  EXPECT_TRUE(log.contains("Worker thread closed successfully"));
}

// A worker blocked on a full found-block channel is ended by force about 1 s into its
// join; the stop goes on and returns.
TEST(MinerManagerTest, StopEndsAWorkerBlockedOnAFullChannel) {
  Runtime rt;
  auto [tx, rx] = make_found_block_channel(1);
  MinerManager miner(std::move(tx), 1, {}, rt.io.get_executor(), kHashratePeriod, kPatientGrace);
  rt.start();
  // Every nonce wins: after the find taken here, the next one fills the channel again and
  // the send after it blocks. Each find is reported (and counted) before its send.
  const auto found_before = BlockStats::global()->accepted();
  WorkTemplate job = testing::easy_job("full", 1, ~0ull, 0);
  job.as_job()->display_hash = "full";
  ASSERT_TRUE(miner.process_block_template(std::move(job)).ok());
  ASSERT_TRUE(testing::receive_within(rx));
  ASSERT_TRUE(eventually([&] { return BlockStats::global()->accepted() >= found_before + 3; }));

  const auto& log = LogCapture::instance();
  const std::size_t mark = log.mark();
  const auto t0 = std::chrono::steady_clock::now();
  const auto reports = miner.stop();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, 900ms);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, Outcome::Abnormal);
  EXPECT_EQ(reports[0].message, "Forced shutdown");
  EXPECT_FALSE(reports[0].detached);
  EXPECT_TRUE(rt.ended());
  // Ended by the one forced end at the join's deadline, within its grace: the stop did
  // not wait for the channel to drain.
  const std::string here = log.since(mark);
  EXPECT_EQ(count_in(here, "Thread killed successfully"), 1u);
  EXPECT_EQ(count_in(here, "Worker failed to close gracefully"), 1u);
  EXPECT_LT(here.find("Thread killed successfully"), here.find("Worker failed to close gracefully"));
  EXPECT_EQ(BlockStats::global()->accepted(), found_before + 3) << "the worker went on after the force";
}

// Every blocked worker shares one deadline: 1 s after the stop began all of them are
// woken at once, so the stop does not take a second per worker. The log shows it: every
// worker is forced before the first join gives up on one.
TEST(MinerManagerTest, StopEndsManyBlockedWorkersTogether) {
  Runtime rt;
  auto [tx, rx] = make_found_block_channel(1);
  MinerManager miner(std::move(tx), 16, {}, rt.io.get_executor(), kHashratePeriod, kPatientGrace);
  rt.start();
  const std::size_t n = miner.worker_count();
  ASSERT_GE(n, 1u);
  // Every nonce wins and nobody reads: one find fills the channel, every worker's next
  // send blocks. Each find is reported (and counted) before its send.
  const auto found_before = BlockStats::global()->accepted();
  WorkTemplate job = testing::easy_job("blocked", 1, ~0ull, 0);
  job.as_job()->display_hash = "blocked";
  ASSERT_TRUE(miner.process_block_template(std::move(job)).ok());
  ASSERT_TRUE(eventually([&] { return BlockStats::global()->accepted() >= found_before + n + 1; }));

  const auto& log = LogCapture::instance();
  const std::size_t mark = log.mark();
  const auto t0 = std::chrono::steady_clock::now();
  const auto reports = miner.stop();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  RecordProperty("stop_ms", std::to_string(elapsed_ms));
  RecordProperty("workers", std::to_string(n));
  EXPECT_GE(elapsed, 900ms);
  ASSERT_EQ(reports.size(), n);
  for (const auto& r : reports) {
    EXPECT_EQ(r.outcome, Outcome::Abnormal);
    EXPECT_EQ(r.message, "Forced shutdown");
    EXPECT_FALSE(r.detached);
  }
  const std::string here = log.since(mark);
  EXPECT_EQ(count_in(here, "Thread killed successfully"), n);
  EXPECT_EQ(count_in(here, "Worker failed to close gracefully"), n);
  // One round: the n-th forced end comes before the first join's record.
  const auto first_join_done = here.find("Worker failed to close gracefully");
  EXPECT_EQ(count_in(here.substr(0, first_join_done), "Thread killed successfully"), n)
      << n << " blocked workers, stop took " << elapsed_ms << " ms\n" << here;
  EXPECT_TRUE(rt.ended());
}

// A detached worker whose device call returns after the stop gave up on it: its find is
// neither reported, counted nor sent, and its batch is not counted.
TEST(MinerManagerTest, DetachedWorkerDoesNothingOnceItsDeviceReturns) {
  Runtime rt;
  auto [tx, rx] = make_found_block_channel(100);
  auto hung = std::make_shared<SoftwareGpuControl>();
  hung->hang = true;
  SoftwarePlugin plugin({"late"}, true, 64, hung);
  Plugin* plugins[] = {&plugin};
  MinerManager miner(std::move(tx), 0, plugins, rt.io.get_executor());
  rt.start();
  // Half of all nonces win, so the batch that hangs holds a find.
  ASSERT_TRUE(miner.process_block_template(testing::easy_block()).ok());
  ASSERT_TRUE(eventually([&] { return hung->delaying.load(); }));

  // The program's own limits, against a device that never returns: the stop waits out the
  // 1 s join limit and the 250 ms grace, and no more. The ceiling is far above both, so a
  // busy machine cannot reach it, but a limit given in the wrong unit would.
  const auto t0 = std::chrono::steady_clock::now();
  const auto reports = miner.stop();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, 1250ms);
  EXPECT_LT(elapsed, 20s) << "the stop's own limits are far longer than a second and a quarter";
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(reports[0].detached);
  const auto found_before = BlockStats::global()->accepted();
  const auto total_before = miner.total_hashes()->load();

  hung->hang = false;
  ASSERT_TRUE(eventually([&] { return hung->live_workers.load() == 0; }));
  EXPECT_EQ(hung->batches_done.load(), 1u);
  EXPECT_EQ(BlockStats::global()->accepted(), found_before);
  EXPECT_EQ(miner.total_hashes()->load(), total_before);
  // The worker's sender went with it: the channel ends without an item.
  EXPECT_FALSE(rx.receive_blocking());
  EXPECT_TRUE(rt.ended());
}

// A GPU batch that would last minutes: the wake-up signal interrupts the device call, the
// worker ends itself. A device deaf to signals is left detached after the grace. Two
// stops: the first waits for the interrupted worker however slow the machine, so only a
// worker the signal did not reach could be left detached; the second has the miner's own
// grace, which the hung device outlasts until the test lets it return.
TEST(MinerManagerTest, StopInterruptsALongGpuBatchAndDetachesAHungOne) {
  {
    Runtime rt;
    auto [tx, rx] = make_found_block_channel(100);
    auto slow = std::make_shared<SoftwareGpuControl>();
    SoftwarePlugin slow_plugin({"slow"}, true, 64, slow);
    Plugin* plugins[] = {&slow_plugin};
    MinerManager miner(std::move(tx), 0, plugins, rt.io.get_executor(), kHashratePeriod, kPatientGrace);
    rt.start();
    ASSERT_TRUE(miner.process_block_template(testing::easy_job("slow-job", 1 << 20, ~0ull, 0)).ok());
    ASSERT_TRUE(eventually([&] { return slow->batches_done.load() >= 1; }));
    slow->sync_sleep_ms = 10 * 60 * 1000;
    ASSERT_TRUE(eventually([&] { return slow->delaying.load(); }));

    const auto reports = miner.stop();
    EXPECT_EQ(slow->interrupted_sleeps.load(), 1u) << "the wake-up signal did not cut the device call short";
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, Outcome::Abnormal);
    EXPECT_EQ(reports[0].message, "Forced shutdown");
    EXPECT_FALSE(reports[0].detached);
    EXPECT_EQ(slow->live_workers.load(), 0);
    EXPECT_TRUE(rt.ended());
  }
  {
    Runtime rt;
    auto [tx, rx] = make_found_block_channel(100);
    auto hung = std::make_shared<SoftwareGpuControl>();
    SoftwarePlugin hung_plugin({"hung"}, true, 64, hung);
    Plugin* plugins[] = {&hung_plugin};
    MinerManager miner(std::move(tx), 0, plugins, rt.io.get_executor());
    rt.start();
    ASSERT_TRUE(miner.process_block_template(testing::easy_job("hung-job", 1 << 20, ~0ull, 0)).ok());
    ASSERT_TRUE(eventually([&] { return hung->batches_done.load() >= 1; }));
    hung->hang = true;
    ASSERT_TRUE(eventually([&] { return hung->delaying.load(); }));

    const auto reports = miner.stop();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].outcome, Outcome::Abnormal);
    EXPECT_TRUE(reports[0].detached);

    // The detached thread ends by itself once its device returns.
    hung->hang = false;
    EXPECT_TRUE(eventually([&] { return hung->live_workers.load() == 0; }));
    EXPECT_TRUE(rt.ended());
  }
}

// A device that claims nearly 2^64 nonces in one batch exhausts its state: the worker
// ends with an error, the next publish finds no receiver, and the stop reports the error.
TEST(MinerManagerTest, WorkerEndedOnNonceExhaustionIsReportedAtTheStop) {
  Runtime rt;
  auto [tx, rx] = make_found_block_channel(100);
  auto control = std::make_shared<SoftwareGpuControl>();
  control->claimed_nonces = ~0ull - 50000;
  SoftwarePlugin plugin({"greedy"}, true, 64, control);
  Plugin* plugins[] = {&plugin};
  MinerManager miner(std::move(tx), 0, plugins, rt.io.get_executor());
  rt.start();
  ASSERT_TRUE(miner.process_block_template(testing::easy_job("x", 1 << 20, ~0ull, 0)).ok());
  // Once the thread has released its receiver, publishing fails.
  Status next;
  ASSERT_TRUE(eventually([&] {
    next = miner.process_block_template(testing::easy_job("y", 1 << 20, ~0ull, 0));
    return !next.ok();
  }));
  EXPECT_EQ(next.error().message, "Failed sending block to threads");

  const auto reports = miner.stop();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, Outcome::Error);
  EXPECT_EQ(reports[0].message, "Nonce exhaustion detected");
  const auto& log = LogCapture::instance();
  EXPECT_TRUE(log.contains("GPU greedy: Nonce exhaustion detected. Disconnecting to request new extranonce."));
  EXPECT_TRUE(log.contains("GPU greedy: Thread crashed: Nonce exhaustion detected"));
  EXPECT_TRUE(log.contains("Failed to send close command: Channel is closed"));
  EXPECT_TRUE(log.contains("Error when closing Worker: Nonce exhaustion detected"));
}

TEST(MinerManagerTest, TemplateProcessingWithoutWorkersAndItsTexts) {
  Runtime rt;
  auto [tx, rx] = make_found_block_channel(1);
  MinerManager miner(std::move(tx), 0, {}, rt.io.get_executor());
  rt.start();
  EXPECT_EQ(miner.cpu_threads(), 0);
  EXPECT_EQ(miner.worker_count(), 0u);

  // Right after construction a missing template already tells the workers to stop; with
  // no worker left the publish fails. A second one in a row only logs.
  auto no_template = miner.process_block_template(std::nullopt);
  ASSERT_FALSE(no_template.ok());
  EXPECT_EQ(no_template.error().message, "Failed sending block to threads");
  EXPECT_TRUE(miner.process_block_template(std::nullopt).ok());

  auto job = miner.process_block_template(testing::easy_job("j", 2, ~0ull, 0));
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().message, "Failed sending block to threads");

  auto headerless = miner.process_block_template(WorkTemplate(WorkTemplate::Block()));
  ASSERT_FALSE(headerless.ok());
  EXPECT_EQ(headerless.error().message, "Header is missing");

  EXPECT_TRUE(miner.stop().empty());
  EXPECT_TRUE(rt.ended());
  const auto& log = LogCapture::instance();
  EXPECT_TRUE(log.contains("Launching 0 CPU threads"));
  EXPECT_TRUE(log.contains("No GPU specs found, skipping GPU thread launch"));
  EXPECT_TRUE(log.contains("Quarnd is not synced, skipping current template"));
  EXPECT_TRUE(log.contains("Sending block command to workers: false"));
  EXPECT_TRUE(log.contains("Node not synced, skipping block processing"));
  EXPECT_TRUE(log.contains("Failed sending block to threads: Channel is closed"));
  EXPECT_TRUE(log.contains("Failed to send close command: Channel is closed"));
}

// No template after a template stops the workers; the next template starts them again.
TEST(MinerManagerTest, MissingTemplateStopsTheWorkersUntilTheNextOne) {
  Runtime rt;
  auto [tx, rx] = make_found_block_channel(100);
  auto control = std::make_shared<SoftwareGpuControl>();
  SoftwarePlugin plugin({"soft-sync"}, true, 64, control);
  Plugin* plugins[] = {&plugin};
  MinerManager miner(std::move(tx), 0, plugins, rt.io.get_executor(), kHashratePeriod, kPatientStop);
  rt.start();
  ASSERT_TRUE(miner.process_block_template(testing::easy_job("a", 1 << 20, ~0ull, 0)).ok());
  ASSERT_TRUE(eventually([&] { return control->batches_done.load() > 0; }));
  const auto& log = LogCapture::instance();
  const std::size_t mark = log.mark();
  ASSERT_TRUE(miner.process_block_template(std::nullopt).ok());
  ASSERT_TRUE(miner.process_block_template(std::nullopt).ok());
  // The batch under way when no work came may still finish; once the worker says it
  // waits, no batch may follow.
  ASSERT_TRUE(eventually([&] { return log.since(mark).find("GPU soft-sync: Waiting for new state") != std::string::npos; }));
  const auto batches = control->batches_done.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(control->batches_done.load(), batches);
  ASSERT_TRUE(miner.process_block_template(testing::easy_job("b", 1 << 20, ~0ull, 0)).ok());
  EXPECT_TRUE(eventually([&] { return control->batches_done.load() > batches; }));
  const auto reports = miner.stop();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, Outcome::Closed);
}

// Job numbers count templates from 0, a refused one included.
TEST(MinerManagerTest, EveryTemplateTakesTheNextJobNumber) {
  Runtime rt;
  auto [tx, rx] = make_found_block_channel(100);
  MinerManager miner(std::move(tx), 1, {}, rt.io.get_executor(), kHashratePeriod, kPatientStop);
  rt.start();
  const auto& log = LogCapture::instance();
  // Only this test's records: earlier tests in the same process mine jobs 0 and 1 too.
  const std::size_t mark = log.text().size();
  const auto logged_here = [&](const std::string& needle) { return log.text().find(needle, mark) != std::string::npos; };
  ASSERT_TRUE(miner.process_block_template(testing::easy_job("a", 1ull << 40, ~0ull, 0)).ok());
  ASSERT_TRUE(eventually([&] { return logged_here("CPU[0]: New nonce range start: "); }));
  EXPECT_FALSE(miner.process_block_template(WorkTemplate(WorkTemplate::Block())).ok());
  ASSERT_TRUE(miner.process_block_template(testing::easy_job("c", 1ull << 40, ~0ull, 0)).ok());
  EXPECT_TRUE(eventually([&] { return logged_here(" for job 2\n"); }));
  EXPECT_FALSE(logged_here(" for job 1\n"));
  const auto reports = miner.stop();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, Outcome::Closed);
}

// Real CPU threads on tiny nonce spaces; the test runs the report's ticks itself, so it
// knows what each period has seen. A job whose nonces are all tried is said once at Info
// and warned about in no period; no work at all is still a stall. The second job (2
// nonces, 4 threads) leaves two threads an empty share.
TEST(MinerManagerTest, MinedOutJobIsReportedOnceAndNotAsAStall) {
  constexpr auto kPeriod = 150ms;
  Runtime rt;  // run by the test until the stop
  auto [tx, rx] = make_found_block_channel(100);
  ::testing::internal::CaptureStdout();
  MinerManager miner(std::move(tx), 4, {}, rt.io.get_executor(), kPeriod);
  const std::string stalled = fmt::format("CPU workers ({} threads) stalled", miner.cpu_threads());
  const auto& log = LogCapture::instance();
  const std::size_t start = log.mark();
  const auto logged = [&](std::size_t mark, const std::string& needle) {
    return log.since(mark).find(needle) != std::string::npos;
  };
  // The job every thread waits on because it has tried its share, as the report reads it.
  const auto mined_out = [&]() -> std::optional<std::uint64_t> {
    const auto job = miner.mined_out()->all_mined_out();
    return job ? std::optional(job->job) : std::nullopt;
  };
  const std::string info_0 = "[INFO] All 512 nonces of job 1j0 tried; waiting for new work";
  const std::string info_1 = "[INFO] All 2 nonces of job 1j1 tried; waiting for new work";

  // About one nonce in 2^64 meets the target: nothing is found, the threads only run out
  // of nonces. The report after that sees the hashes and the job mined out; the periods
  // after it, while the job stays mined out, are no stall.
  ASSERT_TRUE(miner.process_block_template(testing::easy_job("1j0", ~0ull, 0xffff, 0xab12)).ok());
  ASSERT_TRUE(eventually([&] { return mined_out() == 0u; }));
  ASSERT_TRUE(testing::run_report_ticks(rt.io, 1));
  EXPECT_TRUE(logged(start, info_0));
  ASSERT_TRUE(testing::run_report_ticks(rt.io, 4));
  ASSERT_TRUE(miner.process_block_template(testing::easy_job("1j1", ~0ull, 0xffff, 0xfffe)).ok());
  ASSERT_TRUE(eventually([&] { return mined_out() == 1u; }));
  ASSERT_TRUE(testing::run_report_ticks(rt.io, 1));
  EXPECT_TRUE(logged(start, info_1));
  ASSERT_TRUE(testing::run_report_ticks(rt.io, 4));

  // From here on the threads have no work: the warnings come back. The first period after
  // a thread left its wait began with the job mined out; the one after it is a stall.
  style::print_line("-- no work from here --");
  const std::size_t no_work = log.mark();
  ASSERT_TRUE(miner.process_block_template(std::nullopt).ok());
  ASSERT_TRUE(eventually([&] { return !mined_out(); }));
  ASSERT_TRUE(testing::run_report_ticks(rt.io, 2));
  EXPECT_TRUE(logged(no_work, stalled));
  (void)miner.stop();
  rt.start();
  EXPECT_TRUE(rt.ended()) << "the hashrate task was not aborted";
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::string mined_out_log = log.text().substr(start, no_work - start);
  EXPECT_EQ(count_in(mined_out_log, info_0), 1u) << mined_out_log;
  EXPECT_EQ(count_in(mined_out_log, info_1), 1u) << mined_out_log;
  EXPECT_EQ(count_in(mined_out_log, "stalled"), 0u) << mined_out_log;
  EXPECT_EQ(count_in(log.since(no_work), "[INFO] All "), 0u);
  EXPECT_EQ(miner.cpu_hashes()->load(), 514u) << "every nonce once, none while waiting";
  const auto marker = out.find("-- no work from here --");
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(out.find("No hashes computed"), out.find("No hashes computed", marker)) << out;
  EXPECT_NE(out.find("No hashes computed", marker), std::string::npos) << out;
}

// A WorkerSpec whose build() waits until the test opens its gate.
class GatedSpec final : public WorkerSpec {
 public:
  GatedSpec(std::unique_ptr<WorkerSpec> inner, std::shared_ptr<std::atomic<bool>> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  std::string id() override { return inner_->id(); }
  std::unique_ptr<GpuWorker> build() override {
    while (!gate_->load()) std::this_thread::sleep_for(1ms);
    return inner_->build();
  }

 private:
  std::unique_ptr<WorkerSpec> inner_;
  std::shared_ptr<std::atomic<bool>> gate_;
};

class GatedFirstPlugin final : public Plugin {
 public:
  GatedFirstPlugin(SoftwarePlugin& inner, std::shared_ptr<std::atomic<bool>> gate)
      : inner_(inner), gate_(std::move(gate)) {}
  bool enabled() override { return true; }
  std::vector<std::unique_ptr<WorkerSpec>> get_worker_specs() override {
    auto specs = inner_.get_worker_specs();
    specs.front() = std::make_unique<GatedSpec>(std::move(specs.front()), gate_);
    return specs;
  }

 private:
  SoftwarePlugin& inner_;
  std::shared_ptr<std::atomic<bool>> gate_;
};

// The number in a Debug line's parentheses, for the first line that ends with `message`.
std::optional<unsigned long> thread_number_of(const std::string& log, const std::string& message) {
  const std::regex line_re("\\[DEBUG\\] \\((\\d+)\\) brenlow_miner::miner: " + message + "\n");
  std::smatch m;
  if (!std::regex_search(log, m, line_re)) return std::nullopt;
  return std::stoul(m[1]);
}

// Debug lines number the worker threads in the order the miner starts them, even when a
// later one logs first.
TEST(MinerManagerTest, WorkerThreadsAreNumberedInStartOrder) {
  Runtime rt;
  auto [tx, rx] = make_found_block_channel(1);
  auto control = std::make_shared<SoftwareGpuControl>();
  auto gate = std::make_shared<std::atomic<bool>>(false);
  SoftwarePlugin inner({"numbered-first", "numbered-second"}, true, 64, control);
  GatedFirstPlugin plugin(inner, gate);
  Plugin* plugins[] = {&plugin};
  MinerManager miner(std::move(tx), 0, plugins, rt.io.get_executor());
  rt.start();
  const auto& log = LogCapture::instance();
  ASSERT_TRUE(eventually([&] { return log.contains("GPU numbered-second: Waiting for new state"); }));
  *gate = true;
  ASSERT_TRUE(eventually([&] { return log.contains("GPU numbered-first: Waiting for new state"); }));
  const auto first = thread_number_of(log.text(), "GPU numbered-first: Waiting for new state");
  const auto second = thread_number_of(log.text(), "GPU numbered-second: Waiting for new state");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second, *first + 1);
  EXPECT_EQ(miner.stop().size(), 2u);
}

// The stop joins the last started worker first: the GPU workers from the last device of
// the last plugin back, then the CPU threads from the highest index down. Every worker
// mines until the close, and the stop waits for each however slow the machine.
TEST(MinerManagerTest, StopJoinsTheLastStartedWorkerFirst) {
  Runtime rt;
  auto [tx, rx] = make_found_block_channel(100);
  auto control = std::make_shared<SoftwareGpuControl>();
  SoftwarePlugin first({"a0", "a1"}, true, 64, control);
  SoftwarePlugin second({"b0"}, true, 64, control);
  Plugin* plugins[] = {&first, &second};
  MinerManager miner(std::move(tx), 3, plugins, rt.io.get_executor(), kHashratePeriod, kPatientStop);
  rt.start();
  const std::uint16_t cpus = miner.cpu_threads();
  ASSERT_GE(cpus, 1);
  ASSERT_TRUE(miner.process_block_template(testing::easy_job("order", 1 << 20, ~0ull, 0)).ok());
  ASSERT_TRUE(eventually([&] { return control->batches_done.load() >= 3; }));

  std::vector<std::string> expected = {"GPU b0", "GPU a1", "GPU a0"};
  for (int i = cpus - 1; i >= 0; --i) expected.push_back(fmt::format("CPU[{}]", i));
  std::vector<std::string> joined;
  for (const auto& r : miner.stop()) {
    EXPECT_EQ(r.outcome, Outcome::Closed) << r.worker << ": " << r.message;
    joined.push_back(r.worker);
  }
  EXPECT_EQ(joined, expected);
  EXPECT_TRUE(rt.ended());
}

TEST(MinerManagerTest, ThreadCountIsCappedAndGpuSpecsComeFromEnabledPlugins) {
  Runtime rt;
  auto [tx, rx] = make_found_block_channel(1);
  auto control = std::make_shared<SoftwareGpuControl>();
  SoftwarePlugin twins({"twin", "twin"}, true, 64, control);
  SoftwarePlugin disabled({"off"}, false, 64, control);
  Plugin* plugins[] = {&disabled, &twins};
  const std::uint16_t cpus = usable_cpu_count();
  MinerManager miner(std::move(tx), std::uint16_t{65535}, plugins, rt.io.get_executor(), kHashratePeriod,
                     kPatientStop);
  rt.start();
  EXPECT_EQ(miner.cpu_threads(), cpus);
  EXPECT_EQ(miner.worker_count(), cpus + 2u);
  {
    std::lock_guard lock(miner.gpu_hashes()->mutex);
    EXPECT_EQ(miner.gpu_hashes()->by_id.size(), 1u);  // the second "twin" replaced the first
  }
  const auto reports = miner.stop();
  ASSERT_EQ(reports.size(), cpus + 2u);
  for (const auto& r : reports) EXPECT_EQ(r.outcome, Outcome::Closed);
  EXPECT_TRUE(LogCapture::instance().contains(
      fmt::format("Requested 65535 threads, but limited to {} due to logical thread count", cpus)));
  EXPECT_TRUE(LogCapture::instance().contains(fmt::format("Detected {} logical threads, using {} threads. ", cpus, cpus)));
}

}  // namespace
}  // namespace brenlow
