// AVX-512 batch kernel: sixteen nonces per 512-bit vector, table lookups by gathers.
// Built with AVX-512 F only; for CPUs that have it but lack the byte permutes of the
// VBMI kernel.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pow/kernels/pow_batch.h"

namespace brenlow::pow_kernels {
namespace {

#include "pow/kernels/avx512_vectors.inc"

// Table lookups with dword gathers at byte offsets; the low byte is the entry.
class GatherLookup {
 public:
  GatherLookup(const Scratch& s, const std::uint8_t* slots) : base_(s.tables) {
    for (int k = 0; k < kLanes; ++k)
      offsets_[k] = static_cast<std::uint32_t>(kTableBytes * slots[k]);
  }
  Vec operator()(Vec o) const {
    const Vec i0 = (o << 1) & 62u;
    const Vec i1 = (o + (o >> 8)) & 63u;
    const Vec i2 = (o + (o >> 16)) & 63u;
    const Vec i3 = (o + (o >> 24)) & 63u;
    const Vec b0 = gather(i0), b1 = gather(i1), b2 = gather(i2), b3 = gather(i3);
    return (b0 & 0xffu) | (b1 & 0xffu) << 8 | (b2 & 0xffu) << 16 | b3 << 24;
  }

 private:
  // The merging form with a zero source: the plain form trips a false uninitialised-value
  // warning in this compiler's headers.
  Vec gather(Vec index) const {
    return (Vec)_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), static_cast<__mmask16>(0xffff),
                                            (__m512i)(offsets_ + index), base_, 1);
  }

  const std::uint8_t* base_;
  Vec offsets_;
};

}  // namespace

void batch_avx512(const BatchArgs& args) noexcept { run_batch<GatherLookup>(args); }

}  // namespace brenlow::pow_kernels
