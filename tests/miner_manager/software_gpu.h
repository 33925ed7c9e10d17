#pragma once
// A GPU plugin that runs on the CPU, for tests of the GPU worker path. Each batch is
// searched with our own proof-of-work hash; a shared control block lets a test make
// syncs or copies fail, report a nonce that misses the target, or hang inside a batch.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "miner/gpu.h"

namespace brenlow::testing {

struct SoftwareGpuControl {
  // Syncs / copies still to fail; a negative count fails every one.
  std::atomic<int> fail_syncs{0};
  std::atomic<int> fail_copies{0};
  // Report the first nonce of the batch that misses the target instead of a find.
  std::atomic<bool> report_wrong_nonce{false};
  // Each sync sleeps this long first; a signal cuts the sleep short and fails the sync,
  // like a device call interrupted by a signal.
  std::atomic<int> sync_sleep_ms{0};
  // Each sync blocks until this is cleared, deaf to signals (a device that never returns).
  std::atomic<bool> hang{false};
  // When not 0, what processed_nonces() claims for every batch.
  std::atomic<std::uint64_t> claimed_nonces{0};

  // What the worker saw.
  std::atomic<std::uint64_t> syncs{0};
  std::atomic<std::uint64_t> batches_done{0};
  std::atomic<std::uint64_t> constants_loaded{0};
  std::atomic<std::uint64_t> reported{0};  // non-zero nonces written to the output
  std::atomic<int> live_workers{0};
  std::atomic<bool> delaying{false};  // inside the sleep or the hang of a sync
  std::atomic<std::uint64_t> interrupted_sleeps{0};  // sleeps of a sync cut short by a signal

  // When each finished sync began and ended, in order, on the device's own clock.
  struct SyncTime {
    std::chrono::steady_clock::time_point begin, end;
  };
  std::vector<SyncTime> sync_times() const {
    std::lock_guard lock(times_mutex);
    return times;
  }
  void record_sync(SyncTime t) {
    std::lock_guard lock(times_mutex);
    times.push_back(t);
  }

 private:
  mutable std::mutex times_mutex;
  std::vector<SyncTime> times;
};

class SoftwareGpuWorker final : public GpuWorker {
 public:
  SoftwareGpuWorker(std::string id, std::uint64_t batch_size, std::uint64_t first_counter,
                    std::shared_ptr<SoftwareGpuControl> control);
  ~SoftwareGpuWorker() override;

  std::string id() override { return id_; }
  void load_block_constants(std::span<const std::uint8_t, kHashHeaderSize> hash_header,
                            const Uint256& target) override;
  void calculate_hash(const std::vector<std::uint64_t>* nonces, std::uint64_t nonce_mask,
                      std::uint64_t nonce_fixed, std::uint64_t timestamp) override;
  Status sync() override;
  std::uint64_t processed_nonces() override {
    const std::uint64_t claimed = control_->claimed_nonces.load();
    return claimed != 0 ? claimed : processed_;
  }
  Status copy_output_to(std::span<std::uint64_t> output) override;

 private:
  Status run_sync();

  std::string id_;
  std::uint64_t batch_size_;
  std::uint64_t counter_;
  std::shared_ptr<SoftwareGpuControl> control_;
  std::uint8_t header_[kHashHeaderSize]{};
  Uint256 target_;
  std::uint64_t mask_ = 0, fixed_ = 0, timestamp_ = 0;
  std::uint64_t processed_ = 0;
  std::uint64_t found_ = 0;
};

class SoftwareWorkerSpec final : public WorkerSpec {
 public:
  SoftwareWorkerSpec(std::string id, std::uint64_t batch_size, std::uint64_t first_counter,
                     std::shared_ptr<SoftwareGpuControl> control)
      : id_(std::move(id)), batch_size_(batch_size), first_counter_(first_counter), control_(std::move(control)) {}
  std::string id() override { return id_; }
  std::unique_ptr<GpuWorker> build() override {
    return std::make_unique<SoftwareGpuWorker>(id_, batch_size_, first_counter_, control_);
  }

 private:
  std::string id_;
  std::uint64_t batch_size_;
  std::uint64_t first_counter_;
  std::shared_ptr<SoftwareGpuControl> control_;
};

// Offers one WorkerSpec per device id, all sharing one control block.
class SoftwarePlugin final : public Plugin {
 public:
  SoftwarePlugin(std::vector<std::string> device_ids, bool enabled, std::uint64_t batch_size,
                 std::shared_ptr<SoftwareGpuControl> control)
      : ids_(std::move(device_ids)), enabled_(enabled), batch_size_(batch_size), control_(std::move(control)) {}
  bool enabled() override { return enabled_; }
  std::vector<std::unique_ptr<WorkerSpec>> get_worker_specs() override;

 private:
  std::vector<std::string> ids_;
  bool enabled_;
  std::uint64_t batch_size_;
  std::shared_ptr<SoftwareGpuControl> control_;
};

// The proof-of-work value of `nonce` for a hash header, as a CPU worker computes it.
Uint256 software_pow_value(std::span<const std::uint8_t, kHashHeaderSize> hash_header,
                           std::uint64_t timestamp, std::uint64_t nonce);

}  // namespace brenlow::testing
