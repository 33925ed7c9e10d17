#include "miner/cpu_worker.h"

#include <exception>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "common/log.h"
#include "miner/block_stats.h"

namespace brenlow {

namespace {

constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kCheckMask = 127;        // look at the slot every 128 nonces
constexpr std::int32_t kProgressEvery = 100000;  // Debug record every 100000 nonces

std::uint64_t random_u64() {
  std::random_device os;
  return (static_cast<std::uint64_t>(os()) << 32) ^ os();
}

class CpuMiner {
 public:
  explicit CpuMiner(CpuWorker w) : w_(std::move(w)), n_(w_.thread_count == 0 ? 1 : w_.thread_count) {}

  WorkerResult run() {
    range_ = kMaxNonce / n_;
    offset_ = random_u64() % range_;
    w_.nonce = nonce_range_start(w_.nonce_fixed, range_, offset_, w_.index);
    log::debug(targets::miner, "CPU[{}]: Initial nonce range start: {:016x} for job {}", w_.index, w_.nonce,
               job_);
    for (;;) {
      if (!state_) {
        auto update = w_.receiver.wait_for_update(w_.stop);
        if (w_.stop.stop_requested()) return forced();
        if (!update.ok()) {
          log::error(targets::miner, "CPU[{}]: Channel error: {}", w_.index, update.error().message());
          return {};
        }
        switch (update->kind()) {
          case SlotValue::CloseCommand:
            log::info(targets::miner, "CPU[{}]: Received close command", w_.index);
            return {};
          case SlotValue::NoWork:
            continue;
          case SlotValue::Work:
            take_state(std::move(*update).work());
            break;
        }
      }
      if (auto end = mine()) return std::move(*end);
    }
  }

 private:
  void take_state(PowState state) {
    w_.nonce_mask = state.nonce_mask;
    w_.nonce_fixed = state.nonce_fixed;
    job_ = state.job_id;
    count_ = 0;
    w_.nonce = nonce_range_start(w_.nonce_fixed, range_, offset_, w_.index);
    log::debug(targets::miner, "CPU[{}]: New nonce range start: {:016x} for job {}", w_.index, w_.nonce, job_);
    state_ = std::move(state);  // the previous state is released here
  }

  // Mines until the state is dropped (back to the wait: nullopt) or the thread ends.
  // This loop is the per-nonce hot path: no allocation, lock or virtual call.
  std::optional<WorkerResult> mine() {
    const std::uint64_t exhausted_above = kMaxNonce - 1000 * n_;
    while (state_) {
      const std::uint64_t nonce = (w_.nonce & w_.nonce_mask) | w_.nonce_fixed;
      w_.nonce = nonce;
      if (state_->pow_value(nonce) <= state_->target) {
        if (auto end = on_find(nonce)) return end;
      }
      w_.nonce += n_;
      ++count_;
      w_.total_hashes->fetch_add(1, std::memory_order_relaxed);
      w_.cpu_hashes->fetch_add(1, std::memory_order_relaxed);

      if (w_.nonce > exhausted_above) {
        log::error(targets::miner,
                   "CPU[{}]: Nonce exhaustion detected for job {}. Disconnecting to request new extranonce.",
                   w_.index, job_);
        return crashed("Nonce exhaustion detected");
      }
      const auto signed_count = static_cast<std::int32_t>(count_);
      if (signed_count % kProgressEvery == 0) {
        log::debug(targets::miner, "CPU[{}]: Tried {} nonces for job {}, current nonce: {:016x}", w_.index,
                   signed_count, job_, w_.nonce);
      }
      if ((count_ & kCheckMask) == 0) {
        if (auto end = check_slot()) return end;
      }
    }
    return std::nullopt;
  }

  std::optional<WorkerResult> check_slot() {
    if (w_.stop.stop_requested()) return forced();
    auto update = w_.receiver.check_for_update();
    if (!update.ok()) {
      state_.reset();
      return crashed(std::string(update.error().message()));
    }
    if (!update->has_value()) return std::nullopt;
    SlotValue& value = **update;
    switch (value.kind()) {
      case SlotValue::CloseCommand:
        log::info(targets::miner, "CPU[{}]: Closing thread", w_.index);
        state_.reset();
        return WorkerResult{};
      case SlotValue::NoWork:
        state_.reset();
        return std::nullopt;
      case SlotValue::Work:
        take_state(std::move(value).work());
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<WorkerResult> on_find(std::uint64_t nonce) {
    WorkTemplate found(*state_->work);
    if (auto set = found.set_nonce(nonce); !set.ok()) return fatal(std::move(set.error().message));
    report_block_found(found);
    const bool node_block = found.is_block();
    auto sent = w_.sender.send_blocking(std::move(found), w_.stop);
    if (!sent.ok()) {
      if (!sent.error().closed()) return forced();
      log::error(targets::miner, "CPU[{}]: Failed submitting block: {}", w_.index, sent.error().message());
    }
    // A node block is done once found; a pool job goes on with the next nonce.
    if (node_block) state_.reset();
    return std::nullopt;
  }

  WorkerResult crashed(std::string message) {
    log::error(targets::miner, "CPU[{}]: Thread crashed: {}", w_.index, message);
    return WorkerError{std::move(message), false};
  }

  WorkerResult fatal(std::string message) {
    log::error(targets::miner, "CPU[{}]: {}", w_.index, message);
    return WorkerError{std::move(message), true};
  }

  WorkerResult forced() { return fatal("Forced shutdown"); }

  CpuWorker w_;
  const std::uint64_t n_;
  std::uint64_t range_ = 0;
  std::uint64_t offset_ = 0;
  std::optional<PowState> state_;
  std::uint64_t job_ = 0;
  std::uint32_t count_ = 0;  // wraps; read as a signed 32-bit number
};

}  // namespace

WorkerResult cpu_worker_thread(CpuWorker worker) noexcept {
  const std::uint16_t index = worker.index;
  try {
    CpuMiner miner(std::move(worker));
    return miner.run();
  } catch (const std::exception& e) {
    try {
      log::error(targets::miner, "CPU[{}]: {}", index, e.what());
      return WorkerError{e.what(), true};
    } catch (...) {
    }
  } catch (...) {
  }
  return WorkerError{"Worker thread failed", true};
}

}  // namespace brenlow
