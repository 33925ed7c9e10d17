// AVX2 batch kernel: eight nonces per 256-bit vector. Built with -mavx2; only called
// after the dispatcher has seen AVX2 on the CPU.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pow/kernels/pow_batch.h"

namespace brenlow::pow_kernels {
namespace {

constexpr int kLanes = 8;
typedef std::uint32_t Vec __attribute__((vector_size(4 * kLanes)));

// Rotations by whole bytes are a single byte shuffle.
inline Vec rotr16(Vec x) {
  const __m256i k = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                     0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  return (Vec)_mm256_shuffle_epi8((__m256i)x, k);
}
inline Vec rotr8(Vec x) {
  const __m256i k = _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2,
                                     3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
  return (Vec)_mm256_shuffle_epi8((__m256i)x, k);
}
inline Vec rotr12(Vec x) { return (x >> 12) | (x << 20); }
inline Vec rotr7(Vec x) { return (x >> 7) | (x << 25); }
inline Vec rotl_var(Vec x, Vec s) {
  s &= 31u;
  // A shift by (32 - 0) & 31 = 0 ORs x with itself, so no lane shifts by 32.
  return (x << s) | (x >> ((32u - s) & 31u));
}

#include "pow/kernels/pow_batch_impl.inc"

// Table lookups with dword gathers at byte offsets; the low byte is the entry.
class GatherLookup {
 public:
  GatherLookup(const Scratch& s, const std::uint8_t* slots) : base_(s.tables) {
    for (int k = 0; k < kLanes; ++k) offsets_[k] = static_cast<std::uint32_t>(kTableBytes * slots[k]);
  }
  Vec operator()(Vec o) const {
    const Vec i0 = (o << 1) & 62u;
    const Vec i1 = (o + (o >> 8)) & 63u;
    const Vec i2 = (o + (o >> 16)) & 63u;
    const Vec i3 = (o + (o >> 24)) & 63u;
    const int* base = reinterpret_cast<const int*>(base_);
    const Vec b0 = (Vec)_mm256_i32gather_epi32(base, (__m256i)(offsets_ + i0), 1);
    const Vec b1 = (Vec)_mm256_i32gather_epi32(base, (__m256i)(offsets_ + i1), 1);
    const Vec b2 = (Vec)_mm256_i32gather_epi32(base, (__m256i)(offsets_ + i2), 1);
    const Vec b3 = (Vec)_mm256_i32gather_epi32(base, (__m256i)(offsets_ + i3), 1);
    return (b0 & 0xffu) | (b1 & 0xffu) << 8 | (b2 & 0xffu) << 16 | b3 << 24;
  }

 private:
  const std::uint8_t* base_;
  Vec offsets_;
};

}  // namespace

void batch_avx2(const BatchArgs& args) noexcept { run_batch<GatherLookup>(args); }

}  // namespace brenlow::pow_kernels
