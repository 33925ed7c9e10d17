#pragma once
// The GPU plugin objects as the mining engine drives them. Plugins are loaded from
// shared libraries by the application, which wraps their C interface in these classes;
// the engine only ever sees these operations.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "pow/uint256.h"

namespace brenlow {

inline constexpr std::size_t kHashHeaderSize = 72;

// One device's worker. Used by one GPU worker thread only, never shared.
class GpuWorker {
 public:
  virtual ~GpuWorker() = default;

  // Names the device in log records.
  virtual std::string id() = 0;
  // Makes the device mine on this hash header and against this target.
  virtual void load_block_constants(std::span<const std::uint8_t, kHashHeaderSize> hash_header,
                                    const Uint256& target) = 0;
  // Starts one batch. The engine never hands a nonce list (`nonces` is null); the device
  // builds its nonces from the mask and the fixed bits.
  virtual void calculate_hash(const std::vector<std::uint64_t>* nonces, std::uint64_t nonce_mask,
                              std::uint64_t nonce_fixed, std::uint64_t timestamp) = 0;
  // Waits until the batch has finished.
  virtual Status sync() = 0;
  // How many nonces the last batch tried.
  virtual std::uint64_t processed_nonces() = 0;
  // Writes the nonce the last batch found into output[0], or leaves 0 there.
  virtual Status copy_output_to(std::span<std::uint64_t> output) = 0;
};

// A plugin's description of one device.
class WorkerSpec {
 public:
  virtual ~WorkerSpec() = default;
  virtual std::string id() = 0;
  // Called once, by the thread that will drive the device.
  virtual std::unique_ptr<GpuWorker> build() = 0;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual bool enabled() = 0;
  // One WorkerSpec per device the plugin will drive; possibly none.
  virtual std::vector<std::unique_ptr<WorkerSpec>> get_worker_specs() = 0;
};

}  // namespace brenlow
