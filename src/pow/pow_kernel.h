#pragma once
// Batch kernels for the proof-of-work hash: many nonces of one mining state per call,
// several nonces per vector. One kernel is chosen once at run time from what the CPU
// supports; each call goes through a plain function pointer and allocates nothing.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pow/kernels/pow_batch.h"
#include "pow/uint256.h"

namespace brenlow {

// Most nonces one call hashes.
inline constexpr std::size_t kPowKernelMaxBatch = pow_kernels::kMaxBatch;

// What the kernels need of a mining state, derived once per state from its 72-byte hash
// header (the first 64 bytes are compressed here, so each nonce costs one compression
// for its input digest) and its timestamp.
struct PowKernelState {
  std::uint32_t header_cv[8];
  std::uint32_t header_tail[2];
  std::uint64_t timestamp;
};

PowKernelState make_pow_kernel_state(std::span<const std::uint8_t, 72> hash_header,
                                     std::uint64_t timestamp) noexcept;

// Avx512 looks its table up with gathers; Avx512Vbmi keeps it in registers and uses
// byte permutes, which is faster where the CPU has them.
enum class PowKernelKind : std::uint8_t { Portable, Avx2, Avx512, Avx512Vbmi };
inline constexpr PowKernelKind kAllPowKernelKinds[] = {
    PowKernelKind::Portable, PowKernelKind::Avx2, PowKernelKind::Avx512, PowKernelKind::Avx512Vbmi};

// The CPU features the kernels depend on (each also usable by the operating system).
struct CpuFeatures {
  bool avx2 = false;
  bool avx512f = false;
  bool avx512bw = false;
  bool avx512vbmi = false;
};

CpuFeatures detect_cpu_features() noexcept;

class PowKernel {
 public:
  constexpr PowKernel(PowKernelKind kind, const char* name, unsigned lanes,
                      pow_kernels::BatchFn fn) noexcept
      : kind_(kind), name_(name), lanes_(lanes), fn_(fn) {}

  PowKernelKind kind() const noexcept { return kind_; }
  const char* name() const noexcept { return name_; }
  unsigned lanes() const noexcept { return lanes_; }

  // out[i] = pow_hash(B(hash_header || LE64(nonces[i])), timestamp, nonces[i]).
  // nonces.size() must be 1..kPowKernelMaxBatch and out.size() at least as large.
  void hash_nonces(const PowKernelState& state, std::span<const std::uint64_t> nonces,
                   std::span<Hash32> out) const noexcept {
    assert(!nonces.empty() && nonces.size() <= kPowKernelMaxBatch && out.size() >= nonces.size());
    pow_kernels::BatchArgs args{};
    for (int i = 0; i < 8; ++i) args.header_cv[i] = state.header_cv[i];
    args.header_tail[0] = state.header_tail[0];
    args.header_tail[1] = state.header_tail[1];
    args.inputs = nullptr;
    args.timestamp = state.timestamp;
    args.nonces = nonces.data();
    args.count = nonces.size();
    args.out = out.data()->data();
    fn_(args);
  }

  // out[i] = pow_hash(inputs[i], timestamp, nonces[i]), for given input digests.
  void hash_inputs(std::span<const Hash32> inputs, std::uint64_t timestamp,
                   std::span<const std::uint64_t> nonces, std::span<Hash32> out) const noexcept {
    assert(!nonces.empty() && nonces.size() <= kPowKernelMaxBatch &&
           inputs.size() >= nonces.size() && out.size() >= nonces.size());
    pow_kernels::BatchArgs args{};
    args.inputs = inputs.data()->data();
    args.timestamp = timestamp;
    args.nonces = nonces.data();
    args.count = nonces.size();
    args.out = out.data()->data();
    fn_(args);
  }

 private:
  PowKernelKind kind_;
  const char* name_;
  unsigned lanes_;
  pow_kernels::BatchFn fn_;
};

// The kernel of a kind, whether or not this CPU can run it.
const PowKernel& pow_kernel(PowKernelKind kind) noexcept;

// Whether a CPU with these features can run the kernel.
bool pow_kernel_runs_on(PowKernelKind kind, const CpuFeatures& features) noexcept;

// The fastest kernel a CPU with these features can run.
const PowKernel& select_pow_kernel(const CpuFeatures& features) noexcept;

// The fastest kernel this CPU can run, chosen on first use.
const PowKernel& best_pow_kernel() noexcept;

}  // namespace brenlow
