#include "miner/cpu_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/captured_stdout.h"
#include "miner/block_stats.h"
#include "miner/local_time.h"
#include "miner_test_support.h"
#include "protowire/encode.h"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LogCapture;
using testing::logged_since;

constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
const Uint256 kEasiest(kAll, kAll, kAll, kAll);  // every value meets it
const Uint256 kImpossible;                         // only a zero value would

// With a display hash, every find is counted in BlockStats before it is sent.
PowState pool_state(const std::string& job_id, std::uint64_t job_number, Uint256 target,
                    std::uint64_t mask = kAll, std::uint64_t fixed = 0,
                    std::optional<std::string> display_hash = std::nullopt) {
  WorkTemplate::StratumJob job;
  job.job_id = job_id;
  job.display_hash = std::move(display_hash);
  job.header_hash = Uint256(job_number + 1, 2, 3, 4);
  job.timestamp = 1700000000;
  job.target = target;
  job.nonce_mask = mask;
  job.nonce_fixed = fixed;
  auto state = PowState::create(job, job_number);
  EXPECT_TRUE(state.ok());
  return std::move(state).value();
}

PowState block_state(std::uint64_t job_number) {
  auto state = PowState::create(WorkTemplate::Block::from_rpc_block(testing::worked_block()), job_number);
  EXPECT_TRUE(state.ok());
  state->target = kEasiest;
  return std::move(state).value();
}

// One worker thread on a slot of its own, fed through a found-block channel. Every test
// uses its own worker index so its log records can be told apart; `start` marks the log
// just before the thread begins.
class Worker {
 public:
  Worker(std::uint16_t index, std::uint16_t thread_count, std::size_t capacity,
         std::optional<std::uint64_t> offset = std::nullopt) {
    EXPECT_LT(index, thread_count);
    start = LogCapture::instance().mark();
    auto [pub, rx] = TemplateSlot::create();
    auto [tx, found] = make_found_block_channel(capacity);
    publisher = std::move(pub);
    watch = rx;
    this->found = std::move(found);
    CpuWorker ctx;
    ctx.receiver = rx;
    ctx.sender = tx;
    ctx.total_hashes = total;
    ctx.cpu_hashes = cpu;
    ctx.thread_count = thread_count;
    ctx.index = index;
    index_ = index;
    ctx.stop = stop.get_token();
    ctx.offset = offset;
    thread = std::thread([this, ctx = std::move(ctx)]() mutable {
      result = cpu_worker_thread(std::move(ctx));
      finished = true;
    });
  }
  ~Worker() {
    stop.request_stop();
    publisher.close();
    found.release();
    if (thread.joinable()) thread.join();
  }

  void publish(PowState state) { ASSERT_TRUE(publisher.publish(SlotValue(std::move(state))).ok()); }

  std::optional<WorkTemplate> next_find() { return testing::receive_within(found); }

  // Waits for the thread to end, taking finds meanwhile so it cannot block on a full channel.
  WorkerResult end() {
    EXPECT_TRUE(eventually([&] {
      while (found.try_receive()) {
      }
      return finished.load();
    }));
    thread.join();
    return std::move(*result);
  }

  // Waits until the thread has begun its loop: it has no mining state yet.
  bool started() const {
    return logged_since(start, fmt::format("CPU[{}]: Initial nonce range start: ", index_));
  }

  SlotPublisher publisher;
  SlotReceiver watch;  // never looks: counts the thread's receiver while it sleeps in the slot
  FoundBlockReceiver found;
  std::shared_ptr<std::atomic<std::uint64_t>> total = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> cpu = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::stop_source stop;
  std::optional<WorkerResult> result;
  std::atomic<bool> finished{false};
  std::size_t start = 0;
  std::uint16_t index_ = 0;
  std::thread thread;
};

std::uint64_t found_nonce(const WorkTemplate& t) {
  return t.is_block() ? t.as_block()->header()->nonce() : t.as_job()->nonce;
}

TEST(NonceRangeTest, ThreadsStartInTheirOwnRange) {
  const std::uint64_t range = kAll / 4;
  EXPECT_EQ(range, 4611686018427387903u);
  EXPECT_EQ(nonce_range_start(0, range, 5, 2), 0x8000000000000003u);
  EXPECT_EQ(nonce_range_start(range + 7, range, 5, 0), 12u);  // fixed bits taken modulo the range
  EXPECT_EQ(nonce_range_start(0, range, range - 1, 3) , 4 * range - 1);
}

TEST(CpuWorkerConcurrencyTest, NodeBlockFindIsSentThenTheWorkerWaits) {
  Worker w(0, 1, 1);
  w.publish(block_state(0));
  auto first = w.next_find();
  ASSERT_TRUE(first && first->is_block());
  const auto& block = *first->as_block();
  EXPECT_EQ(block.header()->bits(), 0x1d00ffffu);
  EXPECT_EQ(block.body(), encode_block_body(testing::worked_block()));  // the rest of the block travels unchanged

  // The state was dropped after the find: the batch that held it ends there and counts
  // one nonce, and nothing more is hashed until the next publish. (A thread that mined on
  // would send the very next nonce, which wins too, before it counted anything.)
  ASSERT_TRUE(eventually([&] { return w.total->load() >= 1 && w.cpu->load() >= 1; }));
  EXPECT_FALSE(w.found.try_receive().has_value());
  EXPECT_EQ(w.total->load(), 1u);
  EXPECT_EQ(w.cpu->load(), 1u);

  // A new state starts again at the same point of the thread's range.
  w.publish(block_state(1));
  auto second = w.next_find();
  ASSERT_TRUE(second);
  EXPECT_EQ(found_nonce(*second), found_nonce(*first));
  EXPECT_TRUE(LogCapture::instance().contains(
      fmt::format("CPU[0]: New nonce range start: {:016x} for job 1", found_nonce(*first))));

  ASSERT_TRUE(w.publisher.publish(SlotValue::CloseCommand).ok());
  EXPECT_TRUE(w.end().ok());
  EXPECT_TRUE(LogCapture::instance().contains("CPU[0]: Received close command"));
}

TEST(CpuWorkerConcurrencyTest, PoolJobKeepsMiningWithinTheThreadsRangeMaskAndFixedBits) {
  Worker w(2, 4, 100);
  w.publish(pool_state("wide", 0, kEasiest));
  const std::uint64_t range = kAll / 4;
  std::vector<std::uint64_t> nonces;
  while (nonces.size() < 10) {
    auto f = w.next_find();
    ASSERT_TRUE(f && !f->is_block());
    nonces.push_back(found_nonce(*f));
  }
  EXPECT_GE(nonces[0], 2 * range);
  EXPECT_LT(nonces[0], 3 * range);
  for (std::size_t i = 1; i < nonces.size(); ++i) EXPECT_EQ(nonces[i], nonces[i - 1] + 4);

  w.publish(pool_state("narrow", 1, kEasiest, 0xffffffff, 0x12));
  int narrow = 0;
  while (narrow < 300) {
    auto f = w.next_find();
    ASSERT_TRUE(f);
    if (f->as_job()->job_id != "narrow") continue;
    ++narrow;
    EXPECT_LE(f->as_job()->nonce, 0xffffffffu);
    EXPECT_EQ(f->as_job()->nonce & 0x12, 0x12u);
  }

  // The slot's writer released while the thread mines: an error, logged as a crash.
  w.publisher.close();
  auto r = w.end();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Channel is closed");
  EXPECT_FALSE(r.error().fatal);
  EXPECT_TRUE(LogCapture::instance().contains("CPU[2]: Thread crashed: Channel is closed"));
}

TEST(CpuWorkerConcurrencyTest, FindsAreExactlyTheNoncesThatMeetTheTarget) {
  Worker w(3, 4, 100);
  const Uint256 target(0, 0, 0, 1ull << 60);  // about one nonce in sixteen
  PowState state = pool_state("t", 0, target);
  const PowState reference = state;
  w.publish(std::move(state));
  std::vector<std::uint64_t> nonces;
  while (nonces.size() < 12) {
    auto f = w.next_find();
    ASSERT_TRUE(f);
    nonces.push_back(found_nonce(*f));
  }
  for (std::size_t i = 0; i < nonces.size(); ++i) {
    EXPECT_LE(reference.pow_value(nonces[i]), target);
    // Every nonce tried between two finds missed the target.
    if (i > 0) {
      for (std::uint64_t n = nonces[i - 1] + 4; n < nonces[i]; n += 4) EXPECT_GT(reference.pow_value(n), target);
    }
  }
  EXPECT_GE(w.total->load(), (nonces.back() - nonces.front()) / 4 + 1);

  ASSERT_TRUE(w.publisher.publish(SlotValue::CloseCommand).ok());
  EXPECT_TRUE(w.end().ok());
  EXPECT_TRUE(LogCapture::instance().contains("CPU[3]: Closing thread"));
}

TEST(CpuWorkerConcurrencyTest, ValueEqualToTheTargetIsAFindAndOneAboveIsNot) {
  // A job of one nonce (no free bit) owned by the last of 21 threads: the thread tries it
  // once per state, then says its share is done.
  constexpr std::uint64_t kOnly = 0x5a5a0000c3ull;
  Worker w(20, 21, 4);
  // The target of each state is set from that state's own value of its only nonce.
  const auto one_nonce_state = [](const char* id, std::uint64_t job, bool one_above) {
    PowState state = pool_state(id, job, kImpossible, 0, kOnly);
    const Uint256 pow = state.pow_value(kOnly);
    state.target = one_above ? testing::one_less(pow) : pow;
    return state;
  };
  w.publish(one_nonce_state("equal", 50, false));
  ASSERT_TRUE(logged_since(w.start, "CPU[20]: Tried all 1 nonces of its share of job 50"));
  auto found = w.found.try_receive();
  ASSERT_TRUE(found) << "a value equal to the target was not a find";
  EXPECT_EQ(found->as_job()->job_id, "equal");
  EXPECT_EQ(found_nonce(*found), kOnly);

  w.publish(one_nonce_state("above", 51, true));
  ASSERT_TRUE(logged_since(w.start, "CPU[20]: Tried all 1 nonces of its share of job 51"));
  EXPECT_FALSE(w.found.try_receive().has_value()) << "a value one above the target was a find";
  EXPECT_EQ(w.total->load(), 2u);
}

// The report a worker prints for a node block it found: the block's hash with the winning
// nonce written in, its time, and the process-wide counts with this find included. The
// counts differ at each report, so counts handed over the wrong way round show.
TEST(CpuWorkerConcurrencyTest, BlockFoundReportShowsTheFindsHashTimeAndCounts) {
  const auto& stats = BlockStats::global();
  // Records refused shares until the find about to be reported leaves the counts unequal.
  const auto unequal_after_a_find = [&] {
    if (stats->accepted() + 1 == stats->rejected()) record_share_rejected();
    return std::pair(stats->accepted() + 1, stats->rejected());
  };
  const std::string time = format_local_datetime(1700000000, local_utc_offset_seconds()).value();
  // Thread 0 of 2 starting at the header's own nonce: the worked header is found as it is.
  Worker w(0, 2, 4, 0x0123456789abcdefull);
  // The template carries nonce 0; the hash is right only with the winning nonce written in.
  protowire::RpcBlock block = testing::worked_block();
  block.mutable_header()->set_nonce(0);
  const auto report_of = [&](std::uint64_t job, std::pair<std::uint64_t, std::uint64_t> counts) {
    auto state = PowState::create(WorkTemplate::Block::from_rpc_block(block), job);
    ASSERT_TRUE(state.ok());
    state->target = kEasiest;
    ::testing::internal::CaptureStdout();
    w.publish(std::move(state).value());
    auto found = w.next_find();
    const std::string out = testing::captured_stdout_plain();
    EXPECT_TRUE(found);
    EXPECT_EQ(out, fmt::format("\n>> BLOCK FOUND <<\n"
                               "   Hash: d949d6e4d9772eabee5d09d7376457abe4abf7aa332a75ee02c086bb521c60ba\n"
                               "   Time: {}\n   Accepted: {} - Rejected: {}\n\n",
                               time, counts.first, counts.second));
  };

  report_of(0, unequal_after_a_find());
  record_block_refused();  // the node refused that block
  record_share_rejected();
  report_of(1, unequal_after_a_find());
}

TEST(CpuWorkerConcurrencyTest, NewWorkIsTakenAtTheNextLookAfterEvery128Nonces) {
  // Every nonce wins and the channel holds one find: once this test has taken 60 finds,
  // the worker has tried at most 62 nonces, so the new job lands before its look at the
  // slot after the 128th. Up to that look it still mines the old job.
  Worker w(13, 14, 1);
  w.publish(pool_state("old", 0, kEasiest));
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(w.next_find()) << "find " << i;
  w.publish(pool_state("new", 1, kEasiest));
  int old_finds = 60;
  for (;;) {
    auto f = w.next_find();
    ASSERT_TRUE(f);
    if (f->as_job()->job_id == "new") break;
    ++old_finds;
  }
  EXPECT_EQ(old_finds, 128);
}

TEST(CpuWorkerConcurrencyTest, ProgressIsFirstLoggedAfterThe100000thNonce) {
  // Thread 14 of 15 with offset 0 starts at 14 ranges and steps by 15; nothing wins.
  Worker w(14, 15, 1, 0);
  const std::uint64_t start = 14 * (kAll / 15);
  w.publish(pool_state("slow", 60, kImpossible));
  ASSERT_TRUE(logged_since(w.start, "CPU[14]: Tried 100000 nonces for job 60"));
  const std::string log = LogCapture::instance().since(w.start);
  const auto first = log.find("CPU[14]: Tried ");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.substr(first, log.find('\n', first) - first),
            fmt::format("CPU[14]: Tried 100000 nonces for job 60, current nonce: {:016x}", start + 100000 * 15));
}

TEST(CpuWorkerConcurrencyTest, TwoPublishesBetweenChecksSwitchOnceToTheLatest) {
  Worker w(4, 5, 1);
  w.publish(pool_state("A", 0, kEasiest));
  ASSERT_TRUE(w.next_find());
  // Every nonce wins and the channel holds one find: the worker blocks on its third find
  // until this test takes more, long before its next look at the slot (the 128th nonce),
  // so both publishes land before that look whenever the worker runs.
  w.publish(pool_state("B", 1, kEasiest));
  w.publish(pool_state("C", 2, kEasiest));
  std::set<std::string> jobs;
  while (!jobs.count("C")) {
    auto f = w.next_find();
    ASSERT_TRUE(f);
    jobs.insert(f->as_job()->job_id);
  }
  EXPECT_FALSE(jobs.count("B"));
  // The log shows the switch to job 2 and none to job 1.
  std::istringstream log(LogCapture::instance().text());
  std::set<std::string> switched_to;
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find("CPU[4]: New nonce range start: ");
    if (at != std::string::npos) switched_to.insert(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(switched_to, (std::set<std::string>{"0", "2"}));
}

TEST(CpuWorkerConcurrencyTest, SlotClosedWhileWaitingIsAnOrderlyEnd) {
  Worker w(5, 6, 1);
  ASSERT_TRUE(w.started());  // no work: it takes the slot's NoWork and waits
  w.publisher.close();
  EXPECT_TRUE(w.end().ok());
  EXPECT_TRUE(LogCapture::instance().contains("CPU[5]: Channel error: Channel is closed"));
  EXPECT_FALSE(LogCapture::instance().contains("CPU[5]: Thread crashed"));
}

TEST(CpuWorkerConcurrencyTest, LostFoundBlockChannelIsLoggedAndMiningGoesOn) {
  Worker w(6, 7, 1);
  w.found.release();
  w.publish(block_state(0));
  ASSERT_TRUE(logged_since(w.start, "CPU[6]: Failed submitting block: channel closed"));
  w.publish(block_state(1));
  ASSERT_TRUE(eventually([&] { return w.total->load() >= 2; }));
  EXPECT_EQ(w.total->load(), 2u);  // the second state was mined too, one nonce each
  ASSERT_TRUE(w.publisher.publish(SlotValue::CloseCommand).ok());
  EXPECT_TRUE(w.end().ok());
}

TEST(CpuWorkerConcurrencyTest, NonceExhaustionEndsTheThreadWithAnError) {
  // The last thread of eight, at the very end of its range: its first nonce is the last
  // one below the exhaustion limit plus n.
  const std::uint64_t range = kAll / 8;
  Worker w(7, 8, 1, range - 1);
  w.publish(pool_state("x", 9, kImpossible));
  auto r = w.end();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Nonce exhaustion detected");
  EXPECT_FALSE(r.error().fatal);
  EXPECT_EQ(w.total->load(), 1u);
  const auto& log = LogCapture::instance();
  EXPECT_TRUE(log.contains(fmt::format("CPU[7]: New nonce range start: {:016x} for job 9", 8 * range - 1)));
  EXPECT_TRUE(log.contains(
      "CPU[7]: Nonce exhaustion detected for job 9. Disconnecting to request new extranonce."));
  EXPECT_TRUE(log.contains("CPU[7]: Thread crashed: Nonce exhaustion detected"));
}

TEST(CpuWorkerConcurrencyTest, ExhaustionInsideABatchCountsExactlyTheNoncesTried) {
  // Thread 12 of 13 starting 37 steps below the limit tries 38 nonces of a node block:
  // the limit is passed on the sixth nonce of its second batch.
  const std::uint64_t range = kAll / 13;
  const std::uint64_t limit = kAll - 1000 * 13;
  Worker w(12, 13, 1, limit - 37 * 13 - 12 * range);
  PowState state = block_state(3);
  state.target = kImpossible;
  w.publish(std::move(state));
  auto r = w.end();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Nonce exhaustion detected");
  EXPECT_EQ(w.total->load(), 38u);
  EXPECT_EQ(w.cpu->load(), 38u);
  EXPECT_TRUE(LogCapture::instance().contains(
      "CPU[12]: Nonce exhaustion detected for job 3. Disconnecting to request new extranonce."));
}

TEST(CpuWorkerConcurrencyTest, BrokenInvariantEndsOnlyItsOwnThread) {
  Worker w(8, 9, 1);
  PowState state = block_state(0);
  state.work = std::make_shared<const WorkTemplate>(WorkTemplate::Block());
  w.publish(std::move(state));
  auto r = w.end();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Header exists on creation");
  EXPECT_TRUE(r.error().fatal);
  EXPECT_TRUE(LogCapture::instance().contains("CPU[8]: Header exists on creation"));
  EXPECT_FALSE(w.found.try_receive().has_value());
}

TEST(CpuWorkerConcurrencyTest, StopRequestEndsABlockedOrWaitingWorkerByForce) {
  Worker sending(9, 10, 1);
  const auto found_before = BlockStats::global()->accepted();
  sending.publish(pool_state("s", 0, kEasiest, kAll, 0, "s"));
  ASSERT_TRUE(sending.next_find());
  // Its third find is counted before its send, which blocks on the full channel.
  ASSERT_TRUE(eventually([&] { return BlockStats::global()->accepted() >= found_before + 3; }));
  sending.stop.request_stop();
  ASSERT_TRUE(eventually([&] { return sending.finished.load(); }));  // ended without anyone taking its find
  auto r = sending.end();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Forced shutdown");
  EXPECT_TRUE(r.error().fatal);

  Worker waiting(10, 11, 1);
  // No work: it takes the slot's NoWork and sleeps in the slot before the stop comes, so
  // only the stop's wake-up can end it. On failure the destructor's close lets it go.
  ASSERT_TRUE(eventually([&] { return waiting.watch.sleeping_receivers() == 1; }));
  waiting.stop.request_stop();
  ASSERT_TRUE(eventually(waiting.finished));
  auto r2 = waiting.end();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message, "Forced shutdown");
}

TEST(CpuWorkerConcurrencyTest, FullSpaceKeepsTheThreadsRangeSequence) {
  // Thread 2 of 4 with offset 5: node blocks and full-mask pool jobs both start at
  // 0x8000000000000003 and step by 4.
  Worker w(2, 4, 100, 5);
  w.publish(block_state(40));
  auto block = w.next_find();
  ASSERT_TRUE(block && block->is_block());
  EXPECT_EQ(found_nonce(*block), 0x8000000000000003u);
  w.publish(pool_state("full", 41, kEasiest));
  for (std::uint64_t expected : {0x8000000000000003ull, 0x8000000000000007ull, 0x800000000000000bull}) {
    auto f = w.next_find();
    ASSERT_TRUE(f);
    EXPECT_EQ(found_nonce(*f), expected);
  }
  EXPECT_TRUE(LogCapture::instance().contains("CPU[2]: New nonce range start: 8000000000000003 for job 41"));
}

TEST(CpuWorkerConcurrencyTest, NarrowSpaceIsMinedOnceAcrossThreadsWhoThenWaitForNewWork) {
  // A mask with a hole and fixed bits inside it: free bits 0xe0e, 64 nonces for 20 threads.
  // It uses every index below 20, so it comes last: no later test reads these records.
  constexpr std::uint64_t mask = 0xf0f, fixed = 0x101;
  constexpr std::uint16_t n = 20;
  std::vector<std::unique_ptr<Worker>> workers;
  for (std::uint16_t i = 0; i < n; ++i) workers.push_back(std::make_unique<Worker>(i, n, 100));
  const std::size_t start = LogCapture::instance().mark();
  for (auto& w : workers) w->publish(pool_state("tiny", 77, kEasiest, mask, fixed));

  // Each thread says it waits once it has sent and counted its whole share; the channels
  // hold 100 finds, more than any share.
  ASSERT_TRUE(logged_since(start, "nonces of its share of job 77, waiting for new work", n));
  std::multiset<std::uint64_t> found;
  for (auto& w : workers) {
    while (auto f = w->found.try_receive()) found.insert(found_nonce(*f));
  }
  std::set<std::uint64_t> expected;
  for (std::uint64_t v = 0; v <= mask; ++v) {
    if ((v & ~mask) == 0 && (v & fixed) == fixed) expected.insert(v);
  }
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(found, std::multiset<std::uint64_t>(expected.begin(), expected.end()));
  std::uint64_t hashed = 0;
  for (auto& w : workers) hashed += w->total->load();
  EXPECT_EQ(hashed, 64u);
  std::this_thread::sleep_for(30ms);  // only a further look: the records already prove it
  std::uint64_t later = 0;
  for (auto& w : workers) later += w->total->load();
  EXPECT_EQ(later, 64u);  // waiting counts nothing
  for (auto& w : workers) EXPECT_FALSE(w->found.try_receive().has_value());

  // One record per thread, naming the size of its share (3 or 4 nonces).
  const std::string log = LogCapture::instance().text();
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::string waits = fmt::format("CPU[{}]: Tried all {} nonces of its share of job 77, waiting for new work",
                                          i, workers[i]->total->load());
    EXPECT_NE(log.find(waits), std::string::npos) << waits;
    EXPECT_EQ(log.find(waits), log.rfind(waits)) << waits;
  }
  // A waiting thread takes the next work as usual.
  workers[0]->publish(pool_state("next", 78, kEasiest, mask, fixed));
  auto next = workers[0]->next_find();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->as_job()->job_id, "next");
}

}  // namespace
}  // namespace brenlow
