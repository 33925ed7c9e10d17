#pragma once
// The network's proof-of-work function. This is the straightforward implementation
// on the BLAKE3 library's hasher; batch kernels are tested against it.
#include <cstdint>

#include "pow/uint256.h"

namespace brenlow {

// Lane operations, chosen by index 0..3; arithmetic wraps modulo 2^32.
constexpr std::uint32_t pow_op_add(std::uint32_t a, std::uint32_t b) noexcept { return a + b; }
constexpr std::uint32_t pow_op_sub(std::uint32_t a, std::uint32_t b) noexcept { return a - b; }
constexpr std::uint32_t pow_op_rotl(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint32_t s = b & 31u;
  return s == 0 ? a : (a << s) | (a >> (32u - s));
}
constexpr std::uint32_t pow_op_xor(std::uint32_t a, std::uint32_t b) noexcept { return a ^ b; }
constexpr std::uint32_t pow_lane_op(std::uint32_t index, std::uint32_t a, std::uint32_t b) noexcept {
  switch (index & 3u) {
    case 0: return pow_op_add(a, b);
    case 1: return pow_op_sub(a, b);
    case 2: return pow_op_rotl(a, b);
    default: return pow_op_xor(a, b);
  }
}

// Round count 16..23: B(input || LE64(timestamp)), low three bits of the first byte, plus 16.
unsigned pow_round_count(const Hash32& input, std::uint64_t timestamp) noexcept;

// The 64-byte table: the first two bytes of each of 32 chained digests of the input.
void pow_table(const Hash32& input, std::uint8_t table[64]) noexcept;

// pow_hash(input, timestamp, nonce): input is the digest of the hash header and the nonce.
Hash32 pow_hash(const Hash32& input, std::uint64_t timestamp, std::uint64_t nonce) noexcept;

}  // namespace brenlow
