#include "miner/cpu_worker.h"

#include <exception>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "common/log.h"
#include "miner/block_stats.h"
#include "miner/mined_out.h"
#include "miner/nonce_space.h"
#include "pow/pow_kernel.h"

namespace brenlow {

namespace {

constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kCheckMask = 127;        // look at the slot every 128 nonces
constexpr std::int32_t kProgressEvery = 100000;  // Debug record every 100000 nonces
// Nonces hashed per kernel call. Batches start at count 0 of a state, and the size
// divides 128 and 100000: a look at the slot (and a progress record) falls on the last
// nonce of a batch, so news from the slot wastes no hashing.
constexpr std::size_t kBatch = 32;
static_assert(kBatch <= kPowKernelMaxBatch && (kCheckMask + 1) % kBatch == 0 && kProgressEvery % kBatch == 0);

std::uint64_t random_u64() {
  std::random_device os;
  return (static_cast<std::uint64_t>(os()) << 32) ^ os();
}

class CpuMiner {
 public:
  explicit CpuMiner(CpuWorker w)
      : w_(std::move(w)), n_(w_.thread_count == 0 ? 1 : w_.thread_count), kernel_(best_pow_kernel()) {}

  WorkerResult run() {
    range_ = kMaxNonce / n_;
    offset_ = (w_.offset ? *w_.offset : random_u64()) % range_;
    w_.nonce = nonce_range_start(w_.nonce_fixed, range_, offset_, w_.index);
    log::debug(targets::miner, "CPU[{}]: Initial nonce range start: {:016x} for job {}", w_.index, w_.nonce,
               job_);
    for (;;) {
      if (!state_) {
        auto update = w_.receiver.wait_for_update(w_.stop);
        if (w_.stop.stop_requested()) return forced();
        if (mined_out_marked_) {
          w_.mined_out->clear(w_.index);
          mined_out_marked_ = false;
        }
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
    kernel_state_ = make_pow_kernel_state(state.hash_header, state.timestamp);
    ++state_epoch_;
    narrow_ = !is_full_nonce_space(w_.nonce_mask, w_.nonce_fixed);
    if (narrow_) {
      // The same random offset picks where in its share this thread starts.
      share_ = NonceShare(w_.nonce_mask, w_.nonce_fixed, static_cast<std::uint16_t>(n_), w_.index, offset_);
      w_.nonce = share_.current();
    } else {
      w_.nonce = nonce_range_start(w_.nonce_fixed, range_, offset_, w_.index);
    }
    if (!narrow_ || share_.size() != 0) {
      log::debug(targets::miner, "CPU[{}]: New nonce range start: {:016x} for job {}", w_.index, w_.nonce, job_);
    }
    state_ = std::move(state);  // the previous state is released here
  }

  // Mines until the state is dropped (back to the wait: nullopt) or the thread ends.
  // This loop is the per-nonce hot path: no allocation, lock or virtual call. Nonces are
  // hashed kBatch at a time, then handled one by one in order exactly as if each had
  // been hashed alone; what a batch holds beyond the point where its state is dropped
  // or replaced is never looked at.
  std::optional<WorkerResult> mine() {
    while (state_) {
      std::uint64_t nonces[kBatch];
      Hash32 pows[kBatch];
      std::size_t count = kBatch;
      if (narrow_) {
        // A narrow state hands out the next nonces of this thread's share; once the share
        // has run out, the thread waits for the next state without hashing.
        if (share_.remaining() < kBatch) count = static_cast<std::size_t>(share_.remaining());
        if (count == 0) {
          log::debug(targets::miner, "CPU[{}]: Tried all {} nonces of its share of job {}, waiting for new work",
                     w_.index, share_.size(), job_);
          if (w_.mined_out) {
            w_.mined_out->mark(w_.index, *state_);
            mined_out_marked_ = true;
          }
          state_.reset();
          return std::nullopt;
        }
        for (std::size_t i = 0; i < count; ++i) nonces[i] = share_.take();
      } else {
        std::uint64_t next = w_.nonce;
        for (auto& nonce : nonces) {
          nonce = (next & w_.nonce_mask) | w_.nonce_fixed;
          next = nonce + n_;
        }
      }
      const std::span<const std::uint64_t> batch(nonces, count);
      kernel_.hash_nonces(kernel_state_, batch, pows);
      std::uint64_t counted = 0;
      auto end = narrow_ ? handle_batch<true>(batch, pows, counted) : handle_batch<false>(batch, pows, counted);
      // Added once per batch: every thread adding per nonce to the shared counters would
      // make their cache line the bottleneck.
      w_.total_hashes->fetch_add(counted, std::memory_order_relaxed);
      w_.cpu_hashes->fetch_add(counted, std::memory_order_relaxed);
      if (end) return end;
    }
    return std::nullopt;
  }

  // The full space steps by the thread count and ends near the top of the 64-bit range;
  // a narrow state's next nonce is the share's, and its end is the share running out.
  template <bool kNarrow>
  std::optional<WorkerResult> handle_batch(std::span<const std::uint64_t> nonces, const Hash32 (&pows)[kBatch],
                                           std::uint64_t& counted) {
    const std::uint64_t exhausted_above = kMaxNonce - 1000 * n_;
    const std::uint64_t epoch = state_epoch_;
    for (std::size_t i = 0; i < nonces.size(); ++i) {
      const std::uint64_t nonce = nonces[i];
      w_.nonce = nonce;
      if (Uint256::from_le_bytes(pows[i]) <= state_->target) {
        if (auto end = on_find(nonce)) return end;
      }
      ++count_;
      ++counted;
      if constexpr (kNarrow) {
        w_.nonce = i + 1 < nonces.size() ? nonces[i + 1] : share_.current();
      } else {
        w_.nonce += n_;
        if (w_.nonce > exhausted_above) {
          log::error(targets::miner,
                     "CPU[{}]: Nonce exhaustion detected for job {}. Disconnecting to request new extranonce.",
                     w_.index, job_);
          return crashed("Nonce exhaustion detected");
        }
      }
      const auto signed_count = static_cast<std::int32_t>(count_);
      if (signed_count % kProgressEvery == 0) {
        log::debug(targets::miner, "CPU[{}]: Tried {} nonces for job {}, current nonce: {:016x}", w_.index,
                   signed_count, job_, w_.nonce);
      }
      if ((count_ & kCheckMask) == 0) {
        if (auto end = check_slot()) return end;
      }
      // A node block found, or news from the slot: the rest of the batch is not this
      // thread's work any more.
      if (!state_ || state_epoch_ != epoch) break;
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
  const PowKernel& kernel_;
  std::optional<PowState> state_;
  PowKernelState kernel_state_{};
  bool narrow_ = false;  // the state's nonce space is narrower than 64 bits
  NonceShare share_;     // this thread's part of a narrow space
  std::uint64_t state_epoch_ = 0;  // counts the states taken
  std::uint64_t job_ = 0;
  std::uint32_t count_ = 0;  // wraps; read as a signed 32-bit number
  bool mined_out_marked_ = false;  // waiting on a share that is all tried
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
