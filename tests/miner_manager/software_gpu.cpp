/*
 * Stands in for a GPU device by searching nonces on the calling thread. A batch is set up by
 * load_block_constants and calculate_hash, which only store values; sync does the hashing, and
 * copy_output_to then hands over the find. Plugin, specs and workers share one control block,
 * which steers failures and delays and collects counters.
 */
#include "miner_manager/software_gpu.h"

#include <blake3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "pow/pow_hash.h"

namespace brenlow::testing {

// Hashes the header and then the nonce with BLAKE3, and feeds that digest to pow_hash. The result
// is read as a little-endian integer, so it can be compared with a target.
Uint256 software_pow_value(std::span<const std::uint8_t, kHashHeaderSize> hash_header,
                           std::uint64_t timestamp, std::uint64_t nonce) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, hash_header.data(), hash_header.size());
  std::uint8_t le[8];
  // Shifting fixes the byte order on any host: nonce 0x0102 becomes 02 01 followed by six zero
  // bytes.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  blake3_hasher_update(&h, le, sizeof le);
  Hash32 input;
  blake3_hasher_finalize(&h, input.data(), input.size());
  return Uint256::from_le_bytes(pow_hash(input, timestamp, nonce));
}

SoftwareGpuWorker::SoftwareGpuWorker(std::string id, std::uint64_t batch_size, std::uint64_t first_counter,
                                     std::shared_ptr<SoftwareGpuControl> control)
    : id_(std::move(id)), batch_size_(batch_size), counter_(first_counter), control_(std::move(control)) {
  control_->live_workers.fetch_add(1);
}

SoftwareGpuWorker::~SoftwareGpuWorker() { control_->live_workers.fetch_sub(1); }

void SoftwareGpuWorker::load_block_constants(std::span<const std::uint8_t, kHashHeaderSize> hash_header,
                                             const Uint256& target) {
  std::memcpy(header_, hash_header.data(), kHashHeaderSize);
  target_ = target;
  control_->constants_loaded.fetch_add(1);
}

// Ignores the nonce list. Clearing found_ keeps a find of the previous batch from being reported
// again if this one finds nothing or fails.
void SoftwareGpuWorker::calculate_hash(const std::vector<std::uint64_t>*, std::uint64_t nonce_mask,
                                       std::uint64_t nonce_fixed, std::uint64_t timestamp) {
  mask_ = nonce_mask;
  fixed_ = nonce_fixed;
  timestamp_ = timestamp;
  processed_ = 0;
  found_ = 0;
}

namespace {
// A failing decrement-if-positive; negative counts mean "always".
bool take_failure(std::atomic<int>& count) {
  int n = count.load();
  while (true) {
    if (n < 0) return true;
    if (n == 0) return false;
    // A failed exchange reloads n, so the checks above run again on the current count.
    if (count.compare_exchange_weak(n, n - 1)) return true;
  }
}
}  // namespace

Status SoftwareGpuWorker::sync() {
  const auto begin = std::chrono::steady_clock::now();
  Status status = run_sync();
  control_->record_sync({begin, std::chrono::steady_clock::now()});
  return status;
}

Status SoftwareGpuWorker::run_sync() {
  control_->syncs.fetch_add(1);
  while (control_->hang.load()) {
    control_->delaying = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (const int ms = control_->sync_sleep_ms.load(); ms > 0) {
    // tv_nsec must stay below one billion, hence the split: 1500 ms becomes 1 s and 500,000,000
    // ns.
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000L};
    control_->delaying = true;
    const bool interrupted = ::nanosleep(&ts, nullptr) != 0 && errno == EINTR;
    control_->delaying = false;
    if (interrupted) {
      control_->interrupted_sleeps.fetch_add(1);
      return Error("device call interrupted");
    }
  }
  control_->delaying = false;
  // Failing before the search leaves counter_ where it was, so no nonces are skipped.
  if (take_failure(control_->fail_syncs)) return Error("software device lost");

  const bool wrong = control_->report_wrong_nonce.load();
  const std::span<const std::uint8_t, kHashHeaderSize> header(header_);
  for (std::uint64_t i = 0; i < batch_size_; ++i) {
    // The counter runs on across batches. With mask 0xFF and fixed bits 0xAB00, counter 0x1234
    // gives nonce 0xAB34.
    const std::uint64_t nonce = (counter_++ & mask_) | fixed_;
    if (nonce == 0) continue;  // 0 means "no find" on the output
    const bool meets = software_pow_value(header, timestamp_, nonce) <= target_;
    // Normally stops at the first nonce that meets the target; with wrong set, at the first that
    // misses it.
    if (meets != wrong) {
      found_ = nonce;
      processed_ = i + 1;
      control_->batches_done.fetch_add(1);
      return {};
    }
  }
  processed_ = batch_size_;
  control_->batches_done.fetch_add(1);
  return {};
}

Status SoftwareGpuWorker::copy_output_to(std::span<std::uint64_t> output) {
  if (take_failure(control_->fail_copies)) return Error("software device output unreadable");
  // Without a find the output is left untouched, so the caller must have zeroed it beforehand.
  if (found_ != 0) {
    output[0] = found_;
    control_->reported.fetch_add(1);
  }
  return {};
}

std::vector<std::unique_ptr<WorkerSpec>> SoftwarePlugin::get_worker_specs() {
  std::vector<std::unique_ptr<WorkerSpec>> specs;
  std::uint64_t start = 1;
  for (const auto& id : ids_) {
    specs.push_back(std::make_unique<SoftwareWorkerSpec>(id, batch_size_, start, control_));
    start += std::uint64_t{1} << 40;  // devices search apart from each other
  }
  return specs;
}

}  // namespace brenlow::testing
