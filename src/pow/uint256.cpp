/*
 * Converts 256-bit numbers between little-endian bytes, four 64-bit words with the least
 * significant first, compact target bits and hex text.
 */
#include "pow/uint256.h"

#include <cstring>

namespace brenlow {

namespace {
std::uint64_t load_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
void store_le64(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

Uint256 Uint256::from_le_bytes(std::span<const std::uint8_t, 32> bytes) noexcept {
  Uint256 r;
  for (int i = 0; i < 4; ++i) r.words[i] = load_le64(bytes.data() + 8 * i);
  return r;
}

Hash32 Uint256::to_le_bytes() const noexcept {
  Hash32 out;
  for (int i = 0; i < 4; ++i) store_le64(out.data() + 8 * i, words[i]);
  return out;
}

// The top byte is an exponent counted in bytes, the rest a mantissa. For 0x1d00ffff the shift is 8
// * (29 - 3) = 208, so word is 3, offset is 16 and words[3] becomes 0xffff0000.
Uint256 compact_to_target(std::uint32_t bits) noexcept {
  std::uint64_t mantissa = bits & 0x00ffffffu;
  const unsigned exponent = bits >> 24;
  unsigned shift = 0;
  if (exponent <= 3) {
    mantissa >>= 8 * (3 - exponent);
  } else {
    shift = 8 * (exponent - 3);
  }
  Uint256 r;
  // Tested after the small-exponent shift, so 0x02800000 passes with mantissa 0x8000. Exponents
  // from 35 up shift by 256 or more and are refused.
  if (mantissa > 0x7fffff || shift >= 256) return r;
  const unsigned word = shift / 64;
  const unsigned offset = shift % 64;
  r.words[word] = mantissa << offset;
  // With offset 0 this would shift by 64, which is undefined, and word 3 has no higher neighbour.
  if (offset != 0 && word < 3) r.words[word + 1] = mantissa >> (64 - offset);
  return r;
}

void append_hash_hex(std::string& out, std::span<const std::uint8_t, 32> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  out.resize(at + 64);
  for (std::size_t i = 0; i < 32; ++i) {
    out[at + 2 * i] = digits[bytes[i] >> 4];
    out[at + 2 * i + 1] = digits[bytes[i] & 0x0f];
  }
}

std::string format_hash_hex(std::span<const std::uint8_t, 32> bytes) {
  std::string out;
  out.reserve(64);
  append_hash_hex(out, bytes);
  return out;
}

// Prints the least significant byte first, so the value 1 starts with "01".
std::string format_hash_hex(const Uint256& value) {
  const Hash32 bytes = value.to_le_bytes();
  return format_hash_hex(bytes);
}

}  // namespace brenlow
