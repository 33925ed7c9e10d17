#pragma once
// Entry points of the batch kernels. Each kernel lives in its own translation unit,
// compiled for its own instruction set, so this header carries plain data only: no
// inline function of it may end up compiled with a wider instruction set than the
// caller's CPU has.
#include <cstddef>
#include <cstdint>

namespace brenlow::pow_kernels {

// Most nonces one call hashes.
inline constexpr std::size_t kMaxBatch = 128;

struct BatchArgs {
  // Per-state part of the input digest: the chaining value after the first 64 bytes of
  // the hash header, and header bytes 64..71 as two little-endian words.
  std::uint32_t header_cv[8];
  std::uint32_t header_tail[2];
  // When set, count 32-byte input digests given directly; the header is then unused.
  const std::uint8_t* inputs;
  std::uint64_t timestamp;
  const std::uint64_t* nonces;
  std::size_t count;  // 1..kMaxBatch
  std::uint8_t* out;  // count x 32 bytes
};

using BatchFn = void (*)(const BatchArgs& args) noexcept;

void batch_portable(const BatchArgs& args) noexcept;
void batch_avx2(const BatchArgs& args) noexcept;
void batch_avx512(const BatchArgs& args) noexcept;
void batch_avx512vbmi(const BatchArgs& args) noexcept;

// Chaining value of the first 64 header bytes (a single BLAKE3 chunk-start block).
void header_cv_portable(const std::uint8_t block[64], std::uint32_t cv[8]) noexcept;

}  // namespace brenlow::pow_kernels
