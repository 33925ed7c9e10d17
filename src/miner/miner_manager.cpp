#include "miner/miner_manager.h"

#include <pthread.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/os_error.h"
#include "common/thread.h"
#include "miner/cpu_worker.h"
#include "miner/gpu_worker.h"
#include "miner/mined_out.h"
#include "miner/system_info.h"

namespace brenlow {

namespace {

[[noreturn]] void fatal_error(const std::string& message) {
  log::error(targets::miner, "{}", message);
  std::fprintf(stderr, "fatal: %s\n", message.c_str());
  std::abort();
}

// The empty handler is needed: SIGUSR1 by default ends the process, and an ignored signal would
// not interrupt a system call.
extern "C" void on_worker_wakeup_signal(int) {}

}  // namespace

void install_worker_wakeup_signal() {
  // The initializer of a local static runs once even when several threads arrive together, so
  // later managers reuse the installed handler.
  static const int installed = [] {
    struct sigaction action {};
    action.sa_handler = on_worker_wakeup_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking call returns EINTR
    if (sigaction(SIGUSR1, &action, nullptr) != 0) {
      fatal_error(std::string("cannot install the worker wake-up signal: ") + std::strerror(errno));
    }
    return 0;
  }();
  (void)installed;
}

// What a worker thread hands back to its join.
struct MinerManager::Completion {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  // Filled before `done` is set, under the same mutex, so whoever sees `done` may move the value
  // out.
  std::optional<WorkerResult> result;
};

template <typename Body, typename Context>
MinerManager::Worker MinerManager::start_worker(Body body, Context context, std::stop_source stop,
                                               std::string name) {
  Worker w;
  w.name = std::move(name);
  w.completion = std::make_shared<Completion>();
  w.stop = std::move(stop);
  try {
    // Through spawn_thread so that Debug lines number the workers in the order they start.
    w.thread = spawn_thread([body, completion = w.completion, context = std::move(context)]() mutable noexcept {
      // The context is released inside the body, before the join learns the result.
      WorkerResult result = body(std::move(context));
      std::lock_guard lock(completion->mutex);
      completion->result = std::move(result);
      completion->done = true;
      completion->done_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    fatal_error(std::string("failed to spawn worker thread: ") + e.what());
  }
  return w;
}

MinerManager::MinerManager(FoundBlockSender sender, std::optional<std::uint16_t> requested_cpu_threads,
                           std::span<Plugin* const> plugins, const asio::any_io_executor& executor,
                           std::chrono::steady_clock::duration hashrate_period, StopLimits stop_limits)
    : sender_(std::move(sender)),
      total_hashes_(std::make_shared<HashCounter>(0)),
      cpu_hashes_(std::make_shared<HashCounter>(0)),
      stop_limits_(stop_limits) {
  install_worker_wakeup_signal();

  const std::uint16_t cpus = usable_cpu_count();
  const std::uint16_t requested = requested_cpu_threads.value_or(cpus);
  const std::uint16_t n = requested <= cpus ? requested : cpus;
  const auto brand = cpu_brand();
  const std::string cpu_text = brand ? "CPU: " + *brand : std::string("CPU information unavailable");
  log::info(targets::miner, "Detected {} logical threads, using {} threads. {}", cpus, n, cpu_text);
  if (requested > n) {
    log::warn(targets::miner, "Requested {} threads, but limited to {} due to logical thread count", requested, n);
  }

  gpu_hashes_ = std::make_shared<GpuHashCounters>();
  auto [publisher, receiver] = TemplateSlot::create();
  publisher_ = std::move(publisher);

  log::info(targets::miner, "Launching {} CPU threads", n);
  mined_out_ = std::make_shared<MinedOutWatch>(n);
  for (std::uint16_t i = 0; i < n; ++i) {
    std::stop_source stop;
    CpuWorker ctx{receiver, sender_, total_hashes_, cpu_hashes_, 0, 0, 0, n, i, stop.get_token(), std::nullopt,
                  mined_out_};
    workers_.push_back(start_worker(&cpu_worker_thread, std::move(ctx), std::move(stop), fmt::format("CPU[{}]", i)));
  }

  if (!plugins.empty()) {
    log::debug(targets::miner, "Found GPU specs, launching GPU threads");
    std::vector<std::unique_ptr<WorkerSpec>> specs;
    for (Plugin* plugin : plugins) {
      if (!plugin->enabled()) continue;
      for (auto& worker_spec : plugin->get_worker_specs()) specs.push_back(std::move(worker_spec));
    }
    for (auto& worker_spec : specs) {
      auto counter = std::make_shared<HashCounter>(0);
      {
        std::lock_guard lock(gpu_hashes_->mutex);
        gpu_hashes_->by_id[worker_spec->id()] = counter;  // a repeated id keeps the last counter
      }
      const std::string id = worker_spec->id();
      log::info(targets::miner, "Launching GPU miner for device: {}.", id);
      std::stop_source stop;
      GpuWorkerContext ctx{std::move(worker_spec), receiver, sender_, total_hashes_, std::move(counter), stop.get_token()};
      workers_.push_back(start_worker(&gpu_worker_thread, std::move(ctx), std::move(stop), "GPU " + id));
    }
  } else {
    log::warn(targets::miner, "No GPU specs found, skipping GPU thread launch");
  }

  // From here on the slot counts exactly one receiver per worker thread.
  receiver.release();
  cpu_threads_ = n;
  hashrate_task_ = spawn_hashrate_logger_task(executor, total_hashes_, cpu_hashes_, gpu_hashes_, n,
                                              mined_out_, hashrate_period);
}

// Does nothing more when stop() was already called, since `stopped_` makes that call return at
// once.
MinerManager::~MinerManager() { (void)stop(); }

Status MinerManager::process_block_template(std::optional<WorkTemplate> work) {
  if (!work) {
    // The flag starts out true, so even a first call without a template is published. Repeated
    // ones are dropped: the calls none, none, template, none publish no-work, nothing, a state,
    // no-work.
    if (!template_published_) {
      log::debug(targets::miner, "Node not synced, skipping block processing");
      return {};
    }
    template_published_ = false;
    log::warn(targets::miner, "Quarnd is not synced, skipping current template");
    log::debug(targets::miner, "Sending block command to workers: {}", false);
    if (auto sent = publisher_.publish(SlotValue(SlotValue::NoWork)); !sent.ok()) {
      log::error(targets::miner, "Failed sending block to threads: {}", sent.error().message());
      return Error("Failed sending block to threads");
    }
    return {};
  }

  // Set before the state is built, so that even after a failed create() the next call without a
  // template publishes no-work.
  template_published_ = true;
  // A failed create() still uses up its number. That leaves a gap but no reuse, which matters
  // because MinedOutWatch tells jobs apart by this number.
  const std::uint64_t job = job_sequence_.fetch_add(1);
  auto state = PowState::create(std::move(*work), job);
  if (!state.ok()) return std::move(state).error();
  log::debug(targets::miner, "Sending block command to workers: {}", true);
  if (auto sent = publisher_.publish(SlotValue(std::move(state).value())); !sent.ok()) {
    log::error(targets::miner, "Failed sending block to threads: {}", sent.error().message());
    return Error("Failed sending block to threads");
  }
  return {};
}

std::vector<WorkerJoinReport> MinerManager::stop() {
  std::vector<WorkerJoinReport> reports;
  if (stopped_) return reports;
  stopped_ = true;

  log::info(targets::miner, "Closing miner");
  // This only posts the cancellation and does not wait, so a tick already under way may still
  // print.
  hashrate_task_.abort();
  // A failed publish does not end the stop: workers that never see the command get their stop
  // request at the deadline.
  if (auto sent = publisher_.publish(SlotValue(SlotValue::CloseCommand)); !sent.ok()) {
    log::warn(targets::miner, "Failed to send close command: {}", sent.error().message());
  } else {
    log::debug(targets::miner, "Sent close command to workers");
  }

  reports.reserve(workers_.size());
  // One deadline serves all workers, so the waits do not add up: with the default limits they take
  // about 1000 + 250 ms in total, for one worker or for twenty.
  StopDeadline deadline{std::chrono::steady_clock::now() + stop_limits_.join_limit, std::nullopt};
  for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
    WorkerJoinReport report = join_worker(*it, deadline);
    switch (report.outcome) {
      case WorkerJoinReport::Outcome::Abnormal:
        log::error(targets::miner, "Worker failed to close gracefully");
        break;
      case WorkerJoinReport::Outcome::Error:
        log::error(targets::miner, "Error when closing Worker: {}", report.message);
        break;
      case WorkerJoinReport::Outcome::Closed:
        log::debug(targets::miner, "Worker thread closed successfully");
        break;
    }
    reports.push_back(std::move(report));
  }
  // Destroying a joinable std::thread terminates the process, so every worker must have been
  // joined or detached by now. worker_count() is 0 from here on.
  workers_.clear();
  publisher_.close();
  sender_.release();
  return reports;
}

// Asks every worker that has not ended to end by force: its stop request wakes the slot
// wait, the blocking send and the retry pause; SIGUSR1 interrupts a system call inside a
// plugin. No worker has been joined or detached yet when this runs, so the signal never
// reaches a recycled thread id.
void MinerManager::force_running_workers(StopDeadline& deadline) {
  for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
    Worker& w = *it;
    if (!w.thread.joinable()) continue;
    {
      std::lock_guard lock(w.completion->mutex);
      // A worker may still end right after this check; as it is not joined yet, its thread id
      // remains its own.
      if (w.completion->done) continue;
    }
    // The request comes before the signal, so a worker whose system call returns EINTR already
    // finds it set.
    w.stop.request_stop();
    // pthread_kill returns its error number and does not set errno, hence OsError{rc}.
    const int rc = pthread_kill(w.thread.native_handle(), SIGUSR1);
    if (rc == 0) {
      log::info(targets::miner, "Thread killed successfully");
    } else {
      log::error(targets::miner, "Error killing thread: {}", OsError{rc}.message());
    }
  }
  // The grace starts after the last signal. Setting it also marks the force as done, so later
  // joins skip this method.
  deadline.grace_end = std::chrono::steady_clock::now() + stop_limits_.forced_end_grace;
}

// Waits for the worker until the stop's deadline; the first join that reaches it forces
// every worker still running, and the joins then wait until the shared grace ends.
WorkerJoinReport MinerManager::join_worker(Worker& w, StopDeadline& deadline) {
  Completion& c = *w.completion;
  std::unique_lock lock(c.mutex);
  bool done = c.done_cv.wait_until(lock, deadline.force_at, [&] { return c.done; });
  if (!done) {
    lock.unlock();
    if (!deadline.grace_end) force_running_workers(deadline);
    lock.lock();
    done = c.done_cv.wait_until(lock, *deadline.grace_end, [&] { return c.done; });
  }
  if (!done) {
    lock.unlock();
    // Its context is reference-counted, so it may finish whenever it can.
    w.thread.detach();
    return {WorkerJoinReport::Outcome::Abnormal, "Worker failed to close gracefully", true, w.name};
  }
  WorkerResult result = std::move(*c.result);
  lock.unlock();
  w.thread.join();
  if (result.ok()) return {WorkerJoinReport::Outcome::Closed, {}, false, w.name};
  if (result.error().fatal) return {WorkerJoinReport::Outcome::Abnormal, std::move(result.error().message), false, w.name};
  return {WorkerJoinReport::Outcome::Error, std::move(result.error().message), false, w.name};
}

}  // namespace brenlow
