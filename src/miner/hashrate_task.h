#pragma once
// The hashrate report as a task on the asio runtime: a fixed-period timer that feeds
// HashrateReport and prints its lines.
#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "miner/block_stats.h"
#include "miner/hashrate.h"

namespace brenlow {

inline constexpr std::chrono::seconds kHashratePeriod{10};

// Handle of a running report. abort() may be called from any thread; the task ends at its
// next suspension point and nobody waits for it.
class HashrateTask {
 public:
  HashrateTask() = default;
  void abort();

 private:
  struct Control;
  friend HashrateTask spawn_hashrate_logger_task(const asio::any_io_executor&, std::shared_ptr<HashCounter>,
                                                 std::shared_ptr<HashCounter>, std::shared_ptr<GpuHashCounters>,
                                                 std::uint16_t, std::shared_ptr<MinedOutWatch>,
                                                 std::chrono::steady_clock::duration,
                                                 std::shared_ptr<const BlockStats>);
  std::shared_ptr<Control> control_;
};

// Starts hashrate_logger_task on `executor`. The first tick comes at once and prints
// nothing; every later one reports the period before it. `mined_out` is what the CPU
// threads say about jobs they have tried in full (none: never). `period` and `stats` (the
// record whose counts and uptime are shown; none: the process-wide one) are for tests.
HashrateTask spawn_hashrate_logger_task(const asio::any_io_executor& executor,
                                        std::shared_ptr<HashCounter> total_hashes,
                                        std::shared_ptr<HashCounter> cpu_hashes,
                                        std::shared_ptr<GpuHashCounters> gpu_hashes, std::uint16_t cpu_threads,
                                        std::shared_ptr<MinedOutWatch> mined_out = nullptr,
                                        std::chrono::steady_clock::duration period = kHashratePeriod,
                                        std::shared_ptr<const BlockStats> stats = nullptr);

// What a report made at `now` shows: the counters, the find counts of `stats` and the
// whole seconds since it began (0 when `now` is before that).
HashrateReport::Sample take_hashrate_sample(const HashCounter& total, const HashCounter& cpu,
                                            const GpuHashCounters::Map& gpu, const BlockStats& stats,
                                            std::chrono::steady_clock::time_point now,
                                            MinedOutWatch* mined_out = nullptr);

}  // namespace brenlow
