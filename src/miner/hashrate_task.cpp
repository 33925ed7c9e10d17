#include "miner/hashrate_task.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>

#include "common/log.h"
#include "common/style.h"
#include "miner/block_stats.h"

namespace brenlow {

// Asio cancellation signals do not synchronize by themselves: an emit must not overlap the
// coroutine's own use of the slot, hence the strand kept beside the signal.
struct HashrateTask::Control {
  explicit Control(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
};

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> hashrate_logger_task(std::shared_ptr<HashCounter> total_hashes,
                                           std::shared_ptr<HashCounter> cpu_hashes,
                                           std::shared_ptr<GpuHashCounters> gpu_hashes, std::uint16_t cpu_threads,
                                           std::shared_ptr<MinedOutWatch> mined_out, Clock::duration period,
                                           std::shared_ptr<const BlockStats> stats) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  HashrateReport report(cpu_threads);
  std::optional<Clock::time_point> previous;
  // Ticks are scheduled on a fixed grid from the start; a late tick is followed at once
  // by the ones it missed, since their instants are already past.
  Clock::time_point next = Clock::now();
  while (true) {
    // An abort that arrived while a tick was being printed is seen here.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    timer.expires_at(next);
    const auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // aborted
    if (previous) {
      const double d = std::chrono::duration<double>(next - *previous).count();
      log::debug(targets::miner, "Logging hashrate, duration: {}s", d);
      std::lock_guard lock(gpu_hashes->mutex);
      const auto sample =
          take_hashrate_sample(*total_hashes, *cpu_hashes, gpu_hashes->by_id, *stats, Clock::now(), mined_out.get());
      const auto out = report.tick(d, sample, style::stdout_colors_enabled());
      for (const auto& line : out.lines) style::print_line(line);
      if (out.mined_out_info) log::info(targets::miner, "{}", *out.mined_out_info);
      if (out.cpu_warning) log::warn(targets::miner, "{}", *out.cpu_warning);
      if (out.gpu_warning) log::warn(targets::miner, "{}", *out.gpu_warning);
    }
    previous = next;
    next += period;
  }
}

}  // namespace

HashrateReport::Sample take_hashrate_sample(const HashCounter& total, const HashCounter& cpu,
                                            const GpuHashCounters::Map& gpu, const BlockStats& stats,
                                            Clock::time_point now, MinedOutWatch* mined_out) {
  HashrateReport::Sample s;
  s.total = total.load(std::memory_order_relaxed);
  s.cpu = cpu.load(std::memory_order_relaxed);
  s.gpu.reserve(gpu.size());
  for (const auto& [id, counter] : gpu) s.gpu.emplace_back(id, counter->load(std::memory_order_relaxed));
  s.accepted = stats.accepted();
  s.rejected = stats.rejected();
  const auto up = now - stats.started();
  s.uptime_seconds = up.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count()) : 0;
  if (mined_out) s.cpu_mined_out = mined_out->take_mined_out();
  return s;
}

HashrateTask spawn_hashrate_logger_task(const asio::any_io_executor& executor,
                                        std::shared_ptr<HashCounter> total_hashes,
                                        std::shared_ptr<HashCounter> cpu_hashes,
                                        std::shared_ptr<GpuHashCounters> gpu_hashes, std::uint16_t cpu_threads,
                                        std::shared_ptr<MinedOutWatch> mined_out, Clock::duration period,
                                        std::shared_ptr<const BlockStats> stats) {
  if (!stats) stats = BlockStats::global();
  HashrateTask task;
  task.control_ = std::make_shared<HashrateTask::Control>(asio::make_strand(executor));
  auto control = task.control_;
  // The completion handler keeps the control block (and so the signal the task is bound
  // to) alive until the task has finished.
  asio::co_spawn(control->strand,
                 hashrate_logger_task(std::move(total_hashes), std::move(cpu_hashes), std::move(gpu_hashes),
                                      cpu_threads, std::move(mined_out), period, std::move(stats)),
                 asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {}));
  return task;
}

void HashrateTask::abort() {
  if (!control_) return;
  // Moving the pointer out makes a second abort() do nothing; the posted lambda keeps the block
  // alive until the emit has run.
  auto control = std::move(control_);
  asio::post(control->strand, [control] { control->signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace brenlow
