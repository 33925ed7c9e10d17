/*
 * Picks the batch kernel suited to the CPU and prepares the per-state data the kernels take.
 * best_pow_kernel detects the CPU features once and passes them to select_pow_kernel, which tries
 * the kinds from fastest to slowest and falls back to the portable one. The kernels sit in one
 * constant table, so the references handed out stay valid for the whole run.
 */
#include "pow/pow_kernel.h"

namespace brenlow {

static_assert(sizeof(Hash32) == 32, "kernels write 32-byte results back to back");

namespace {

// Entries must stay in the order of PowKernelKind, because pow_kernel uses the enum value as the
// index.
constexpr PowKernel kKernels[] = {
    {PowKernelKind::Portable, "portable", 4, &pow_kernels::batch_portable},
    {PowKernelKind::Avx2, "avx2", 8, &pow_kernels::batch_avx2},
    {PowKernelKind::Avx512, "avx512", 16, &pow_kernels::batch_avx512},
    {PowKernelKind::Avx512Vbmi, "avx512vbmi", 16, &pow_kernels::batch_avx512vbmi},
};

// Built from single bytes, so p needs no alignment and the host's byte order does not matter.
std::uint32_t load_le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

PowKernelState make_pow_kernel_state(std::span<const std::uint8_t, 72> hash_header,
                                     std::uint64_t timestamp) noexcept {
  PowKernelState state{};
  pow_kernels::header_cv_portable(hash_header.data(), state.header_cv);
  state.header_tail[0] = load_le32(hash_header.data() + 64);
  state.header_tail[1] = load_le32(hash_header.data() + 68);
  state.timestamp = timestamp;
  return state;
}

CpuFeatures detect_cpu_features() noexcept {
  // The compiler's runtime checks also ask the operating system whether it saves the
  // vector registers, so a reported feature is one that can be used.
  __builtin_cpu_init();
  CpuFeatures f;
  f.avx2 = __builtin_cpu_supports("avx2");
  f.avx512f = __builtin_cpu_supports("avx512f");
  f.avx512bw = __builtin_cpu_supports("avx512bw");
  f.avx512vbmi = __builtin_cpu_supports("avx512vbmi");
  return f;
}

const PowKernel& pow_kernel(PowKernelKind kind) noexcept {
  return kKernels[static_cast<std::size_t>(kind)];
}

bool pow_kernel_runs_on(PowKernelKind kind, const CpuFeatures& f) noexcept {
  switch (kind) {
    case PowKernelKind::Portable: return true;
    case PowKernelKind::Avx2: return f.avx2;
    case PowKernelKind::Avx512: return f.avx512f;
    // This kernel is compiled with all three extensions, so lacking one could mean an illegal
    // instruction.
    case PowKernelKind::Avx512Vbmi: return f.avx512f && f.avx512bw && f.avx512vbmi;
  }
  return false;
}

const PowKernel& select_pow_kernel(const CpuFeatures& features) noexcept {
  // A CPU that passes the VBMI test also passes the plain AVX-512 one, so the more demanding kind
  // has to be tried first.
  for (PowKernelKind kind : {PowKernelKind::Avx512Vbmi, PowKernelKind::Avx512, PowKernelKind::Avx2}) {
    if (pow_kernel_runs_on(kind, features)) return pow_kernel(kind);
  }
  return pow_kernel(PowKernelKind::Portable);
}

const PowKernel& best_pow_kernel() noexcept {
  // A function-local static is initialised once even when several threads make the first call
  // together.
  static const PowKernel& best = select_pow_kernel(detect_cpu_features());
  return best;
}

}  // namespace brenlow
