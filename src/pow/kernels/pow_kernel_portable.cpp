// Portable batch kernel: four lanes of plain GCC vectors, so it needs nothing beyond
// the baseline instruction set. Also computes the per-state header chaining value.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pow/kernels/pow_batch.h"

namespace brenlow::pow_kernels {
namespace {

constexpr int kLanes = 4;
typedef std::uint32_t Vec __attribute__((vector_size(4 * kLanes)));

inline Vec rotr16(Vec x) { return (x >> 16) | (x << 16); }
inline Vec rotr12(Vec x) { return (x >> 12) | (x << 20); }
inline Vec rotr8(Vec x) { return (x >> 8) | (x << 24); }
inline Vec rotr7(Vec x) { return (x >> 7) | (x << 25); }
inline Vec rotl_var(Vec x, Vec s) {
  s &= 31u;
  // A shift by (32 - 0) & 31 = 0 ORs x with itself, so no lane shifts by 32.
  return (x << s) | (x >> ((32u - s) & 31u));
}

#include "pow/kernels/pow_batch_impl.inc"

// Table lookups one lane at a time.
class ScalarLookup {
 public:
  ScalarLookup(const Scratch& s, const std::uint8_t* slots) {
    for (int k = 0; k < kLanes; ++k) tables_[k] = s.tables + kTableBytes * slots[k];
  }
  Vec operator()(Vec o) const {
    Vec r{};
    for (int k = 0; k < kLanes; ++k) {
      const std::uint32_t v = o[k];
      const std::uint8_t* t = tables_[k];
      r[k] = std::uint32_t{t[(v << 1) & 62u]} | std::uint32_t{t[(v + (v >> 8)) & 63u]} << 8 |
             std::uint32_t{t[(v + (v >> 16)) & 63u]} << 16 |
             std::uint32_t{t[(v + (v >> 24)) & 63u]} << 24;
    }
    return r;
  }

 private:
  const std::uint8_t* tables_[kLanes];
};

}  // namespace

void batch_portable(const BatchArgs& args) noexcept { run_batch<ScalarLookup>(args); }

void header_cv_portable(const std::uint8_t block[64], std::uint32_t cv[8]) noexcept {
  Block<16> m;
  for (int q = 0; q < 16; ++q) m.w[q] = splat(load_le32(block + 4 * q));
  const Vec iv[8] = {splat(kIv[0]), splat(kIv[1]), splat(kIv[2]), splat(kIv[3]),
                     splat(kIv[4]), splat(kIv[5]), splat(kIv[6]), splat(kIv[7])};
  Vec out[8];
  compress(iv, m, 64, kChunkStart, out);
  for (int q = 0; q < 8; ++q) cv[q] = out[q][0];
}

}  // namespace brenlow::pow_kernels
