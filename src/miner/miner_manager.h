#pragma once
// The mining engine of one client run: worker threads, the slot's writer, the hash
// counters and the hashrate report. Releasing it stops and joins every worker.
#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "miner/found_block.h"
#include "miner/gpu.h"
#include "miner/hashrate.h"
#include "miner/hashrate_task.h"
#include "miner/pow_state.h"
#include "miner/work_template.h"
#include "miner/worker_result.h"

namespace brenlow {

// How long after the stop began every worker still running is asked to end by force, and
// how long the stop then waits for them to end themselves before leaving one detached.
inline constexpr std::chrono::milliseconds kWorkerJoinLimit{1000};
inline constexpr std::chrono::milliseconds kForcedEndGrace{250};

// The two waits of a stop; tests lengthen them so that a slow machine cannot be taken for
// a worker that does not end.
struct StopLimits {
  std::chrono::steady_clock::duration join_limit = kWorkerJoinLimit;
  std::chrono::steady_clock::duration forced_end_grace = kForcedEndGrace;
};

// How one worker's join ended, in join order.
struct WorkerJoinReport {
  enum class Outcome {
    Closed,      // ended with success
    Error,       // returned an error (message)
    Abnormal,    // ended by a fatal error or by force, or left detached
  };
  Outcome outcome;
  std::string message;
  bool detached = false;  // still running when the join gave up on it
  std::string worker;     // whose join: "CPU[i]" or "GPU <device id>", as the workers' records say
};

class MinerManager {
 public:
  // Builds and starts the miner: `requested_cpu_threads` is the thread count of the
  // options (nullopt: one per usable CPU); `plugins` are the loaded GPU plugins in load
  // order; the hashrate report runs on `executor`, every `hashrate_period`; a stop waits
  // `stop_limits` (both for tests).
  MinerManager(FoundBlockSender sender, std::optional<std::uint16_t> requested_cpu_threads,
               std::span<Plugin* const> plugins, const asio::any_io_executor& executor,
               std::chrono::steady_clock::duration hashrate_period = kHashratePeriod,
               StopLimits stop_limits = {});
  ~MinerManager();
  MinerManager(const MinerManager&) = delete;
  MinerManager& operator=(const MinerManager&) = delete;

  // Turns a template into a mining state and publishes it; no template means the node is
  // not synced. Completes at once; the template is consumed in every case.
  Status process_block_template(std::optional<WorkTemplate> work);

  // Stops and joins every worker (also done by the destructor). Returns each join's
  // outcome, the last started worker first; a second call returns nothing.
  std::vector<WorkerJoinReport> stop();

  std::uint16_t cpu_threads() const noexcept { return cpu_threads_; }
  std::size_t worker_count() const noexcept { return workers_.size(); }
  const std::shared_ptr<HashCounter>& total_hashes() const noexcept { return total_hashes_; }
  const std::shared_ptr<HashCounter>& cpu_hashes() const noexcept { return cpu_hashes_; }
  const std::shared_ptr<GpuHashCounters>& gpu_hashes() const noexcept { return gpu_hashes_; }
  // What the CPU threads say about jobs they have tried in full, as the report reads it.
  const std::shared_ptr<MinedOutWatch>& mined_out() const noexcept { return mined_out_; }

 private:
  struct Completion;
  struct Worker {
    std::thread thread;
    std::shared_ptr<Completion> completion;
    std::stop_source stop;
    std::string name;
  };

  // The shared deadline of one stop: once it passes, every worker not yet ended is asked
  // to end by force, all at once, and all of them share one grace.
  struct StopDeadline {
    std::chrono::steady_clock::time_point force_at;
    std::optional<std::chrono::steady_clock::time_point> grace_end;  // set once forced
  };

  template <typename Body, typename Context>
  Worker start_worker(Body body, Context context, std::stop_source stop, std::string name);
  WorkerJoinReport join_worker(Worker& worker, StopDeadline& deadline);
  void force_running_workers(StopDeadline& deadline);

  std::vector<Worker> workers_;
  SlotPublisher publisher_;
  FoundBlockSender sender_;
  HashrateTask hashrate_task_;
  std::shared_ptr<HashCounter> total_hashes_;
  std::shared_ptr<GpuHashCounters> gpu_hashes_;
  std::atomic<std::uint64_t> job_sequence_{0};
  std::shared_ptr<HashCounter> cpu_hashes_;
  std::shared_ptr<MinedOutWatch> mined_out_;
  std::uint16_t cpu_threads_ = 0;
  StopLimits stop_limits_;
  bool template_published_ = true;
  bool stopped_ = false;
};

// Installs, once per process, the SIGUSR1 handler that lets the stop interrupt a worker
// blocked in a system call. The handler does nothing: the worker ends itself once it
// sees its stop request.
void install_worker_wakeup_signal();

}  // namespace brenlow
