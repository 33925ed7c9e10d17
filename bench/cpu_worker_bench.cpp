// Nonces per second of one CPU worker thread, through the thread body itself: on the
// whole 64-bit space (node blocks, and pool jobs without extranonce) and on a 2^30-nonce
// pool space. The target is never met, so only hashing and the worker's own loop count.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "miner/cpu_worker.h"

namespace {

using namespace brenlow;
using Clock = std::chrono::steady_clock;

void worker(benchmark::State& state, std::uint64_t mask, std::uint64_t fixed) {
  WorkTemplate::StratumJob job;
  job.job_id = "bench";
  job.header_hash = Uint256(1, 2, 3, 4);
  job.timestamp = 1700000000;
  job.nonce_mask = mask;
  job.nonce_fixed = fixed;  // target 0: no find
  auto pow_state = PowState::create(WorkTemplate(job), 0);
  if (!pow_state.ok()) {
    state.SkipWithError("no mining state");
    return;
  }
  double nonces = 0;
  for (auto _ : state) {
    auto [publisher, receiver] = TemplateSlot::create();
    auto [sender, found] = make_found_block_channel(1);
    auto hashes = std::make_shared<std::atomic<std::uint64_t>>(0);
    CpuWorker ctx;
    ctx.receiver = std::move(receiver);
    ctx.sender = std::move(sender);
    ctx.total_hashes = hashes;
    ctx.cpu_hashes = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::thread thread([ctx = std::move(ctx)]() mutable { (void)cpu_worker_thread(std::move(ctx)); });
    (void)publisher.publish(SlotValue(*pow_state));
    // Timed from the first counted batch, so the thread's start is left out.
    while (hashes->load() == 0) std::this_thread::yield();
    const auto t0 = Clock::now();
    const std::uint64_t h0 = hashes->load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t h1 = hashes->load();
    const auto t1 = Clock::now();
    (void)publisher.publish(SlotValue(SlotValue::CloseCommand));
    thread.join();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    nonces += static_cast<double>(h1 - h0);
  }
  state.counters["nonces/s"] = benchmark::Counter(nonces, benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(worker, full_64_bit_space, ~std::uint64_t{0}, 0)->UseManualTime()->Iterations(5);
BENCHMARK_CAPTURE(worker, pool_space_2_30, 0xffffffff, 0x12)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
