#pragma once
// Process-wide found-block statistics and the reports that show them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brenlow {

class WorkTemplate;

class BlockStats {
 public:
  using Clock = std::chrono::steady_clock;

  // A standalone record, without the pruning thread (the process-wide one is global()).
  BlockStats();
  // One begun at `started`, so the uptime of an old record can be read without waiting.
  explicit BlockStats(Clock::time_point started);

  // The process-wide record, created on first use (exactly once, whichever threads get
  // there first); its creation starts the pruning thread. Never released.
  static const std::shared_ptr<BlockStats>& global();

  // Appends the current instant and counts one more accepted find, both under the lock
  // so the list and the count grow together.
  void record_found();
  // The same with a given instant, so a find can sit exactly on a cutoff.
  void record_found(Clock::time_point at);
  // Counts one more refused find (a share the pool refused).
  void record_rejected();
  // A find counted as accepted that was refused after all (a block the node refused):
  // one less accepted, one more rejected. Its instant stays among the recent finds.
  void move_accepted_to_rejected();
  // Number of recorded instants at or after `cutoff`.
  std::size_t count_since(Clock::time_point cutoff) const;
  // Keeps only the instants at or after `cutoff`, in their order.
  void prune_before(Clock::time_point cutoff);

  std::uint64_t accepted() const noexcept { return accepted_.load(std::memory_order_relaxed); }
  std::uint64_t rejected() const noexcept { return rejected_.load(std::memory_order_relaxed); }
  Clock::time_point started() const noexcept { return started_; }

 private:
  mutable std::mutex found_times_mutex_;
  std::vector<Clock::time_point> found_times_;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> rejected_{0};
  const Clock::time_point started_;
};

// How often the pruning thread and the statistics reporter wake, and how far back they look.
inline constexpr std::chrono::seconds kBlockStatsPeriod{10};

// Records one find in the process-wide statistics.
void record_block_found();
// Records one share the pool refused.
void record_share_rejected();
// Moves one find from accepted to rejected: the node refused a block already reported.
void record_block_refused();

// Records a find and prints the block-found report for it. `found` is a worker's copy
// with the winning nonce written in. A pool job without display hash is skipped entirely.
void report_block_found(const WorkTemplate& found);

// Starts the statistics reporter thread on the first call in the process; later calls
// do nothing. True when this call started it.
bool spawn_block_stats_reporter();

// What the statistics reporter prints when it wakes at `now`: the statistics line when a
// find was recorded in the period before, else nothing.
std::optional<std::string> due_stats_line(const BlockStats& stats, BlockStats::Clock::time_point now, bool colors);

// The statistics line: "[+n] Accepted: A - Rejected: R" (coloured when `colors`).
std::string format_stats_line(std::size_t recent, std::uint64_t accepted, std::uint64_t rejected,
                              bool colors);

// The seconds since the Unix epoch that the block-found report shows.
// Node block: the header's millisecond timestamp; 0 or negative means now; a time
// outside the years -9999..9999 shows the epoch.
std::int64_t node_block_report_seconds(std::int64_t timestamp_ms, std::int64_t now_seconds);
// Pool job: the job's timestamp in seconds, read as signed; 0 or a time outside the
// years -9999..9999 means now.
std::int64_t pool_job_report_seconds(std::uint64_t timestamp, std::int64_t now_seconds);

// The block-found report lines (without line ends), for hash text, time text and counts.
std::vector<std::string> format_block_found_report(const std::string& hash_text,
                                                   const std::string& time_text,
                                                   std::uint64_t accepted, std::uint64_t rejected,
                                                   bool colors);

}  // namespace brenlow
