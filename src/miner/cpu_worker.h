#pragma once
// A CPU worker thread: searches nonces of the current mining state on one core.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "miner/found_block.h"
#include "miner/pow_state.h"
#include "miner/worker_result.h"

namespace brenlow {

class MinedOutWatch;

// The context the miner moves into the thread.
struct CpuWorker {
  SlotReceiver receiver;  // last_seen 0 at start
  FoundBlockSender sender;
  std::shared_ptr<std::atomic<std::uint64_t>> total_hashes;
  std::shared_ptr<std::atomic<std::uint64_t>> cpu_hashes;
  std::uint64_t nonce_fixed = 0;
  std::uint64_t nonce = 0;  // the next nonce to try
  std::uint64_t nonce_mask = 0;
  std::uint16_t thread_count = 1;  // n, at least 1
  std::uint16_t index = 0;         // 0 .. n-1
  // A request to end this thread by force ("Forced shutdown"); it interrupts the slot
  // wait and a blocking send, and is looked at with the slot every 128 nonces.
  std::stop_token stop;
  // The thread's offset into its range; drawn at random when the thread starts unless
  // given (tests give it to reach the ends of the range).
  std::optional<std::uint64_t> offset;
  // Told when this thread waits because its share of a narrow job is all tried, and when
  // it leaves that wait; none in tests that do not look.
  std::shared_ptr<MinedOutWatch> mined_out;
};

// Where thread `index` of a miner starts in a state with these fixed bits: thread i
// owns the i-th of n equal ranges, shifted by its random offset (wrapping arithmetic).
constexpr std::uint64_t nonce_range_start(std::uint64_t nonce_fixed, std::uint64_t range,
                                          std::uint64_t offset, std::uint16_t index) noexcept {
  return nonce_fixed % range + offset + static_cast<std::uint64_t>(index) * range;
}

// The thread body. Never throws: whatever goes wrong ends this thread only.
WorkerResult cpu_worker_thread(CpuWorker worker) noexcept;

}  // namespace brenlow
