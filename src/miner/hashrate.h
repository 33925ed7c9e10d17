#pragma once
// The 10-second hashrate report. The arithmetic and the line building live in
// HashrateReport so they can be checked without a timer; hashrate_logger_task only
// drives it from a fixed-period timer on the asio runtime.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "miner/mined_out.h"

namespace brenlow {

using HashCounter = std::atomic<std::uint64_t>;

// One counter per GPU device, keyed by the device's id text. Filled while the miner is
// built and unchanged afterwards; workers hold their own counter and never lock the map.
struct GpuHashCounters {
  using Map = std::map<std::string, std::shared_ptr<HashCounter>>;
  std::mutex mutex;
  Map by_id;
};

// A rate in the unit the report shows it in. There is no kilo unit: from 1000 hash/s on
// the rate is shown in Mhash/s, and from 10^15 on it falls back to hash/s.
struct ScaledRate {
  double value;
  std::string_view unit;
};
ScaledRate scale_hashrate(double hashes_per_second);

// "{}h {}m" above 3599 s, "{}m {}s" from 60 s, else "{}s".
std::string format_uptime(std::uint64_t seconds);

class HashrateReport {
 public:
  struct Sample {
    std::uint64_t total = 0;
    std::uint64_t cpu = 0;
    // (device id, counter value) in the map's order.
    std::vector<std::pair<std::string, std::uint64_t>> gpu;
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
    std::uint64_t uptime_seconds = 0;
    // Set when every CPU thread waits because it has tried all its nonces of this job.
    std::optional<MinedOutJob> cpu_mined_out;
  };
  struct Output {
    std::vector<std::string> lines;        // for standard output, without line ends
    std::optional<std::string> cpu_warning;  // Warn records for the log
    std::optional<std::string> gpu_warning;
    std::optional<std::string> mined_out_info;  // an Info record for the log
  };

  explicit HashrateReport(std::uint16_t cpu_threads) : cpu_threads_(cpu_threads) {}

  // One period of `duration_seconds` ending with `sample`; remembers the sample for the
  // next period. Counters that went backwards count as 0 for the period. CPU threads
  // idle because their job is mined out are not stalled: that is said once per job.
  Output tick(double duration_seconds, const Sample& sample, bool colors);

 private:
  std::uint16_t cpu_threads_;
  std::uint64_t prev_total_ = 0;
  std::uint64_t prev_cpu_ = 0;
  std::map<std::string, std::uint64_t> prev_gpu_;
  std::optional<std::uint64_t> reported_mined_out_;  // job number already said to be mined out
};

}  // namespace brenlow
