/*
 * Computes the proof-of-work digest of one nonce in plain scalar code. The input digest yields a
 * 64-byte lookup table and, together with the timestamp, a round count. The input is then hashed
 * repeatedly into eight 32-bit lanes, which the rounds mix with nonce-dependent digests and table
 * lookups before a final fold and hash. Any change to a byte order, an index or the order of steps
 * changes the result.
 */
#include "pow/pow_hash.h"

#include <blake3.h>

#include <cstring>

namespace brenlow {

namespace {

void blake3_digest(const void* data, std::size_t len, std::uint8_t out[32]) noexcept {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data, len);
  blake3_hasher_finalize(&h, out, 32);
}

void put_le32(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

void pow_table(const Hash32& input, std::uint8_t table[64]) noexcept {
  std::uint8_t h[32];
  blake3_digest(input.data(), 32, h);
  for (int j = 0; j < 32; ++j) {
    table[2 * j] = h[0];
    table[2 * j + 1] = h[1];
    // The digest after the last pair would not be used, so it is not computed.
    if (j != 31) {
      std::uint8_t next[32];
      blake3_digest(h, 32, next);
      std::memcpy(h, next, 32);
    }
  }
}

unsigned pow_round_count(const Hash32& input, std::uint64_t timestamp) noexcept {
  std::uint8_t msg[40];
  std::memcpy(msg, input.data(), 32);
  put_le64(msg + 32, timestamp);
  std::uint8_t d[32];
  blake3_digest(msg, sizeof msg, d);
  // The low three bits add 0 to 7 to 16: a first byte of 0x2d gives 5 | 16 = 21 rounds.
  return (d[0] & 7u) | 16u;
}

Hash32 pow_hash(const Hash32& input, std::uint64_t timestamp, std::uint64_t nonce) noexcept {
  std::uint8_t table[64];
  pow_table(input, table);
  const unsigned rounds = pow_round_count(input, timestamp);

  std::uint8_t w[32];
  std::memcpy(w, input.data(), 32);
  // Between 32 and 46 passes, as rounds is 16 to 23.
  for (unsigned i = 0; i < 2 * rounds; ++i) {
    std::uint8_t next[32];
    blake3_digest(w, 32, next);
    std::memcpy(w, next, 32);
    for (int k = 0; k < 16; ++k) w[2 * k] ^= w[2 * k + 1];
  }

  std::uint32_t lanes[8];
  for (int k = 0; k < 8; ++k) lanes[k] = get_le32(w + 4 * k);

  // Layout: lane value at 0, round number at 4, nonce at 12. The nonce stays the same throughout,
  // so it is written once.
  std::uint8_t msg[20];
  put_le64(msg + 12, nonce);
  for (std::uint64_t r = 0; r < rounds; ++r) {
    put_le64(msg + 4, r);
    // Lanes are updated in place and in order, so later lanes see this round's values: lane 7
    // takes the new lane 0 as its neighbour. Computing the lanes from a snapshot would give
    // another hash.
    for (unsigned l = 0; l < 8; ++l) {
      const std::uint32_t a = lanes[l];
      put_le32(msg, a);
      std::uint8_t h[32];
      blake3_digest(msg, sizeof msg, h);
      // For lane 0 the two lane terms cancel, leaving only the digest word.
      const std::uint32_t x = get_le32(h) ^ lanes[0] ^ a;
      const std::uint32_t b = lanes[(l + 1) & 7];
      const std::uint32_t o = pow_lane_op(x & 3u, x, b);
      // For o = 0x01020304 the four table indexes are 8, 7, 6 and 5. The first is always even and
      // the masks keep the others below 64.
      lanes[l] = std::uint32_t{table[2 * (o & 31u)]} |
                 std::uint32_t{table[(o + (o >> 8)) & 63u]} << 8 |
                 std::uint32_t{table[(o + (o >> 16)) & 63u]} << 16 |
                 std::uint32_t{table[(o + (o >> 24)) & 63u]} << 24;
    }
  }

  std::uint8_t folded[32];
  for (int l = 0; l < 8; ++l) {
    const std::uint32_t v = lanes[l];
    const std::uint8_t b0 = v & 0xff, b1 = (v >> 8) & 0xff, b2 = (v >> 16) & 0xff, b3 = v >> 24;
    folded[4 * l] = b0 ^ b1;
    folded[4 * l + 1] = b1;
    folded[4 * l + 2] = b2 ^ b3;
    folded[4 * l + 3] = b3;
  }
  Hash32 out;
  blake3_digest(folded, sizeof folded, out.data());
  return out;
}

}  // namespace brenlow
