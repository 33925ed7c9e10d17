// AVX-512 batch kernel with the table held in registers: sixteen nonces per 512-bit
// vector, table lookups by byte permutes. Built with AVX-512 F, BW and VBMI.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pow/kernels/pow_batch.h"

namespace brenlow::pow_kernels {
namespace {

#include "pow/kernels/avx512_vectors.inc"

// Two lanes' tables per permute: every lane packs its four table indexes into its four
// bytes, bit 6 choosing the odd lane's table, and eight masked permutes replace each
// pair's indexes by the table bytes.
class PermuteLookup {
 public:
  PermuteLookup(const Scratch& s, const std::uint8_t* slots) {
    for (int k = 0; k < kLanes; ++k)
      tables_[k] = _mm512_load_si512(s.tables + kTableBytes * slots[k]);
  }
  Vec operator()(Vec o) const {
    const Vec p0 = o << 1;
    const Vec p1 = (o + (o >> 8)) << 8;
    const Vec p2 = (o + (o >> 16)) << 16;
    const Vec p3 = (o + (o >> 24)) << 24;
    // Byte j of the packed index comes from pj; bits 6 and 7 become the table choice.
    const Vec packed = (p0 & 0x000000ffu) | (p1 & 0x0000ff00u) | (p2 & 0x00ff0000u) | p3;
    __m512i acc = (__m512i)((packed & 0x3f3f3f3fu) | kOddLane);
    for (int m = 0; m < kLanes / 2; ++m)
      acc = _mm512_mask2_permutex2var_epi8(tables_[2 * m], acc,
                                           static_cast<__mmask64>(0xffull << (8 * m)),
                                           tables_[2 * m + 1]);
    return (Vec)acc;
  }

 private:
  static constexpr Vec kOddLane = {0, 0x40404040u, 0, 0x40404040u, 0, 0x40404040u,
                                   0, 0x40404040u, 0, 0x40404040u, 0, 0x40404040u,
                                   0, 0x40404040u, 0, 0x40404040u};
  __m512i tables_[kLanes];
};

}  // namespace

void batch_avx512vbmi(const BatchArgs& args) noexcept { run_batch<PermuteLookup>(args); }

}  // namespace brenlow::pow_kernels
