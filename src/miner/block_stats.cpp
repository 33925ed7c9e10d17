#include "miner/block_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/style.h"
#include "common/thread.h"
#include "miner/local_time.h"
#include "miner/work_template.h"
#include "pow/header_hash.h"
#include "protowire.pb.h"

namespace brenlow {

namespace {

// Starts a detached thread; failing to start one is fatal for the process.
template <typename F>
void spawn_detached(F&& body) {
  // The std::thread constructor throws std::system_error when the system cannot start a thread.
  try {
    spawn_thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::abort();
  }
}

// The body of a never-ending statistics thread; an exception ends only this thread.
template <typename F>
void run_guarded(const char* what, F&& step) noexcept {
  // The try surrounds the whole loop, so the first exception ends it for good. Nothing may escape:
  // an exception leaving this noexcept function would terminate the process.
  try {
    for (;;) step();
  } catch (const std::exception& e) {
    // Formatting or writing the record can throw as well, for instance when memory is short, and
    // that must not escape either.
    try {
      log::error(targets::miner, "{} stopped: {}", what, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace

BlockStats::BlockStats() : BlockStats(Clock::now()) {}

BlockStats::BlockStats(Clock::time_point started) : started_(started) {}

const std::shared_ptr<BlockStats>& BlockStats::global() {
  // A function-local static is initialised once even when several threads arrive together, so only
  // one pruning thread is started.
  static const std::shared_ptr<BlockStats> stats = [] {
    auto s = std::make_shared<BlockStats>();
    // The pruning thread holds its own handle, so the record outlives static teardown.
    spawn_detached([s] {
      run_guarded("Block statistics pruning", [&s] {
        std::this_thread::sleep_for(kBlockStatsPeriod);
        s->prune_before(Clock::now() - kBlockStatsPeriod);
      });
    });
    return s;
  }();
  return stats;
}

void BlockStats::record_found() { record_found(Clock::now()); }

void BlockStats::record_found(Clock::time_point at) {
  std::lock_guard lock(found_times_mutex_);
  found_times_.push_back(at);
  accepted_.fetch_add(1, std::memory_order_relaxed);
}

// A time equal to the cutoff counts as recent, and prune_before keeps it too, so both agree on the
// boundary.
std::size_t BlockStats::count_since(Clock::time_point cutoff) const {
  std::lock_guard lock(found_times_mutex_);
  return static_cast<std::size_t>(
      std::count_if(found_times_.begin(), found_times_.end(), [cutoff](auto t) { return t >= cutoff; }));
}

void BlockStats::prune_before(Clock::time_point cutoff) {
  std::lock_guard lock(found_times_mutex_);
  std::erase_if(found_times_, [cutoff](auto t) { return t < cutoff; });
}

void BlockStats::record_rejected() { rejected_.fetch_add(1, std::memory_order_relaxed); }

// Corrects a block that was counted as accepted when found and refused afterwards: 5 accepted and
// 1 rejected become 4 and 2.
void BlockStats::move_accepted_to_rejected() {
  // Under the lock that record_found takes, so no increment of accepted is lost between the load and the store.
  std::lock_guard lock(found_times_mutex_);
  std::uint64_t accepted = accepted_.load(std::memory_order_relaxed);
  // At zero the total stays put, since subtracting from an unsigned zero would wrap to a huge
  // number; the rejection is still counted.
  if (accepted != 0) accepted_.store(accepted - 1, std::memory_order_relaxed);
  rejected_.fetch_add(1, std::memory_order_relaxed);
}

void record_block_found() { BlockStats::global()->record_found(); }
void record_share_rejected() { BlockStats::global()->record_rejected(); }
void record_block_refused() { BlockStats::global()->move_accepted_to_rejected(); }

bool spawn_block_stats_reporter() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return false;
  std::shared_ptr<BlockStats> stats = BlockStats::global();
  spawn_detached([stats] {
    run_guarded("Block statistics reporter", [&stats] {
      std::this_thread::sleep_for(kBlockStatsPeriod);
      if (auto line = due_stats_line(*stats, BlockStats::Clock::now(), style::stdout_colors_enabled())) {
        style::print_line(*line);
      }
    });
  });
  return true;
}

// The block is counted before the totals are read for the report, so the printed figures take it
// into account. Hash and time each fall back to "unknown" when they cannot be produced, and the
// report is still printed.
void report_block_found(const WorkTemplate& found) {
  const std::int32_t offset = local_utc_offset_seconds();
  const std::int64_t now = unix_seconds_now();
  std::string hash_text;
  std::int64_t seconds = now;
  if (const auto* job = found.as_job()) {
    // A pool job without a display hash is neither counted nor reported.
    if (!job->display_hash) return;
    record_block_found();
    hash_text = *job->display_hash;
    seconds = pool_job_report_seconds(job->timestamp, now);
  } else {
    record_block_found();
    // Blocks reach the workers only with a header; a missing one shows as unknown.
    hash_text = "unknown";
    if (const auto* found_header = found.as_block()->header()) {
      const auto& header = *found_header;
      // The hash is computed afresh from the header with its own timestamp and nonce; if that
      // fails, the text stays "unknown".
      if (auto hash = block_header_hash(header, header.timestamp(), header.nonce()); hash.ok()) {
        hash_text = format_hash_hex(*hash);
      }
      seconds = node_block_report_seconds(header.timestamp(), now);
    }
  }
  auto time = format_local_datetime(seconds, offset);
  const std::string time_text = time.ok() ? std::move(time).value() : std::string("unknown");
  const auto& stats = BlockStats::global();
  for (const auto& line : format_block_found_report(hash_text, time_text, stats->accepted(), stats->rejected(),
                                                    style::stdout_colors_enabled())) {
    style::print_line(line);
  }
}

std::optional<std::string> due_stats_line(const BlockStats& stats, BlockStats::Clock::time_point now, bool colors) {
  const std::size_t n = stats.count_since(now - kBlockStatsPeriod);
  if (n == 0) return std::nullopt;
  return format_stats_line(n, stats.accepted(), stats.rejected(), colors);
}

// With 3 recent finds, 10 accepted and 1 rejected, the uncoloured line is "[+3] Accepted: 10 -
// Rejected: 1".
std::string format_stats_line(std::size_t recent, std::uint64_t accepted, std::uint64_t rejected,
                              bool colors) {
  using style::Color;
  return fmt::format("{} {} {}", style::apply(fmt::format("[+{}]", recent), style::plain(Color::Green), colors),
                     style::apply("Accepted:", style::plain(Color::White), colors),
                     style::apply(fmt::format("{} - Rejected: {}", accepted, rejected),
                                  style::plain(Color::Cyan), colors));
}

// Header timestamps are in milliseconds, and the division drops the fraction: 1999 becomes 1
// before the range check. Zero or a negative value means the current time, while a value outside
// the shown range gives 0, the Unix epoch.
std::int64_t node_block_report_seconds(std::int64_t timestamp_ms, std::int64_t now_seconds) {
  if (timestamp_ms <= 0) return now_seconds;
  const std::int64_t seconds = timestamp_ms / 1000;
  if (seconds < kMinShownUnixSeconds || seconds > kMaxShownUnixSeconds) return 0;
  return seconds;
}

// Job timestamps are taken as seconds already, so nothing is divided. Unlike in
// node_block_report_seconds, a value outside the shown range gives the current time, not 0.
std::int64_t pool_job_report_seconds(std::uint64_t timestamp, std::int64_t now_seconds) {
  if (timestamp == 0) return now_seconds;
  const auto seconds = static_cast<std::int64_t>(timestamp);
  if (seconds < kMinShownUnixSeconds || seconds > kMaxShownUnixSeconds) return now_seconds;
  return seconds;
}

std::vector<std::string> format_block_found_report(const std::string& hash_text,
                                                   const std::string& time_text,
                                                   std::uint64_t accepted, std::uint64_t rejected,
                                                   bool colors) {
  using style::Color;
  const auto label = [colors](std::string_view text) {
    return style::apply(text, style::plain(Color::BrightBlack), colors);
  };
  // The empty first and last entries set the report apart with blank lines, as the caller prints
  // each entry as a line of its own.
  return {
      "",
      style::apply(">> BLOCK FOUND <<", style::bold(Color::BrightYellow), colors),
      fmt::format("   {} {}", label("Hash:"), style::apply(hash_text, style::plain(Color::Cyan), colors)),
      fmt::format("   {} {}", label("Time:"), style::apply(time_text, style::plain(Color::White), colors)),
      fmt::format("   {} {}", label("Accepted:"),
                  style::apply(fmt::format("{} - Rejected: {}", accepted, rejected),
                               style::plain(Color::Cyan), colors)),
      "",
  };
}

}  // namespace brenlow
