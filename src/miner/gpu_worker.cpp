#include "miner/gpu_worker.h"

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "miner/block_stats.h"

namespace brenlow {

namespace {

constexpr std::uint64_t kExhaustedAbove = std::numeric_limits<std::uint64_t>::max() - 100000;

class GpuMiner {
 public:
  GpuMiner(GpuWorkerContext& c, GpuWorker& worker) : c_(c), worker_(worker) {}

  WorkerResult run() {
    for (;;) {
      output_[0] = 0;
      if (!state_) {
        if (log::enabled(log::Level::Debug)) {
          log::debug(targets::miner, "GPU {}: Waiting for new state", worker_.id());
        }
        auto update = c_.receiver.wait_for_update(c_.stop);
        if (c_.stop.stop_requested()) return forced();
        if (!update.ok()) {
          log::error(targets::miner, "GPU {}: Channel error: {}", worker_.id(), update.error().message());
          return {};
        }
        switch (update->kind()) {
          case SlotValue::CloseCommand:
            log::info(targets::miner, "GPU {}: Received close command", worker_.id());
            return {};
          case SlotValue::NoWork:
            continue;
          case SlotValue::Work:
            state_ = std::move(*update).work();
            processed_total_ = 0;
            break;
        }
      }
      if (auto end = batch()) return std::move(*end);
      if (auto end = check_slot()) return std::move(*end);
    }
  }

 private:
  // One batch on the current state. nullopt: go on with the check of the slot.
  std::optional<WorkerResult> batch() {
    // A device call may return long after the stop gave up on this thread; from then on
    // it reports, counts and sends nothing.
    worker_.load_block_constants(state_->hash_header, state_->target);
    worker_.calculate_hash(nullptr, state_->nonce_mask, state_->nonce_fixed, state_->timestamp);
    if (c_.stop.stop_requested()) return forced();
    auto synced = worker_.sync();
    if (c_.stop.stop_requested()) return forced();
    if (!synced.ok()) {
      log::warn(targets::miner, "GPU {}: CUDA sync failed: {}", worker_.id(), synced.error().message);
      return failed_pass();
    }
    auto copied = worker_.copy_output_to(output_);
    if (c_.stop.stop_requested()) return forced();
    if (!copied.ok()) {
      log::error(targets::miner, "GPU {}: Failed to copy output: {}", worker_.id(), copied.error().message);
      return failed_pass();
    }
    failures_in_a_row_ = 0;

    if (const std::uint64_t nonce = output_[0]; nonce != 0) {
      const Uint256 pow = state_->pow_value(nonce);
      if (pow <= state_->target) {
        if (auto end = on_find(nonce)) return end;
      } else {
        log::warn(targets::miner, "GPU {}: Invalid nonce {}, GPU hash: {}, Target: {}", worker_.id(), nonce,
                  format_hash_hex(pow), format_hash_hex(state_->target));
      }
    }

    const std::uint64_t processed = worker_.processed_nonces();
    processed_total_ += processed;
    if (log::enabled(log::Level::Debug)) {
      log::debug(targets::miner, "GPU {}: Adding {} hashes, total nonces tried: {}", worker_.id(), processed,
                 processed_total_);
    }
    c_.total_hashes->fetch_add(processed, std::memory_order_relaxed);
    c_.device_hashes->fetch_add(processed, std::memory_order_relaxed);

    if (processed_total_ > kExhaustedAbove) {
      log::error(targets::miner, "GPU {}: Nonce exhaustion detected. Disconnecting to request new extranonce.",
                 worker_.id());
      return crashed("Nonce exhaustion detected");
    }
    return std::nullopt;
  }

  // A batch that did not finish or whose output could not be read is run again on the
  // same state; nothing is counted. From the second failure in a row the thread pauses
  // first. Either way the slot is checked, so close and new work still get through.
  std::optional<WorkerResult> failed_pass() {
    if (++failures_in_a_row_ >= 2) c_.receiver.pause_unless_updated(kGpuRetryPause, c_.stop);
    return std::nullopt;
  }

  std::optional<WorkerResult> check_slot() {
    if (c_.stop.stop_requested()) return forced();
    auto update = c_.receiver.check_for_update();
    if (!update.ok()) {
      state_.reset();
      return crashed(std::string(update.error().message()));
    }
    if (!update->has_value()) return std::nullopt;
    SlotValue& value = **update;
    switch (value.kind()) {
      case SlotValue::CloseCommand:
        log::info(targets::miner, "GPU {}: Closing thread", worker_.id());
        state_.reset();
        return WorkerResult{};
      case SlotValue::NoWork:
        state_.reset();
        return std::nullopt;
      case SlotValue::Work:
        processed_total_ = 0;
        state_ = std::move(value).work();  // the previous state is released here
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<WorkerResult> on_find(std::uint64_t nonce) {
    WorkTemplate found(*state_->work);
    if (auto set = found.set_nonce(nonce); !set.ok()) return fatal(std::move(set.error().message));
    if (c_.stop.stop_requested()) return forced();
    report_block_found(found);
    const bool node_block = found.is_block();
    auto sent = c_.sender.send_blocking(std::move(found), c_.stop);
    if (!sent.ok()) {
      if (!sent.error().closed()) return forced();
      log::error(targets::miner, "GPU {}: Failed submitting block: {}", worker_.id(), sent.error().message());
    }
    // A node block is done once found; a pool job goes on with the same state.
    if (node_block) state_.reset();
    return std::nullopt;
  }

  WorkerResult crashed(std::string message) {
    log::error(targets::miner, "GPU {}: Thread crashed: {}", worker_.id(), message);
    return WorkerError{std::move(message), false};
  }

  WorkerResult fatal(std::string message) {
    log::error(targets::miner, "GPU {}: {}", worker_.id(), message);
    return WorkerError{std::move(message), true};
  }

  WorkerResult forced() { return fatal("Forced shutdown"); }

  GpuWorkerContext& c_;
  GpuWorker& worker_;
  std::uint64_t output_[1] = {0};
  std::optional<PowState> state_;
  std::uint64_t processed_total_ = 0;  // wraps
  unsigned failures_in_a_row_ = 0;
};

}  // namespace

WorkerResult gpu_worker_thread(GpuWorkerContext context) noexcept {
  try {
    std::unique_ptr<GpuWorker> worker = context.worker_spec->build();
    WorkerResult result = [&] {
      GpuMiner miner(context, *worker);
      return miner.run();
    }();
    // The device object goes before its WorkerSpec, and both before the rest of the context.
    worker.reset();
    context.worker_spec.reset();
    return result;
  } catch (const std::exception& e) {
    try {
      log::error(targets::miner, "GPU worker: {}", e.what());
      return WorkerError{e.what(), true};
    } catch (...) {
    }
  } catch (...) {
  }
  return WorkerError{"Worker thread failed", true};
}

}  // namespace brenlow
