#pragma once
// A GPU worker thread: drives one plugin device through its GpuWorker, one batch per
// pass, and checks every nonce the device reports again on the CPU.
#include <chrono>
#include <memory>
#include <stop_token>

#include "miner/found_block.h"
#include "miner/gpu.h"
#include "miner/hashrate.h"
#include "miner/pow_state.h"
#include "miner/worker_result.h"

namespace brenlow {

// The context the miner moves into the thread.
struct GpuWorkerContext {
  std::unique_ptr<WorkerSpec> worker_spec;
  SlotReceiver receiver;  // last_seen 0 at start
  FoundBlockSender sender;
  std::shared_ptr<HashCounter> total_hashes;
  std::shared_ptr<HashCounter> device_hashes;  // this device's entry of the GPU counters
  // A request to end this thread by force ("Forced shutdown"); it interrupts the slot
  // wait, a blocking send and the pause between failed batches.
  std::stop_token stop;
};

// After a second failed batch in a row the thread pauses this long before it tries
// again, so a dead device does not flood the log. A publish, the close or a stop
// request cuts the pause short.
inline constexpr std::chrono::milliseconds kGpuRetryPause{500};

// The thread body. Never throws: whatever goes wrong ends this thread only.
WorkerResult gpu_worker_thread(GpuWorkerContext context) noexcept;

}  // namespace brenlow
