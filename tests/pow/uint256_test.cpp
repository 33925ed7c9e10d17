#include "pow/uint256.h"

#include <gtest/gtest.h>

namespace brenlow {
namespace {

// Builds value * 2^shift for a shift below 256, dropping bits past the top. The test for shift %
// 64 avoids a shift by 64, which is undefined in C++.
Uint256 shl(std::uint64_t value, unsigned shift) {
  Uint256 r;
  r.words[shift / 64] = value << (shift % 64);
  if (shift % 64 != 0 && shift / 64 < 3) r.words[shift / 64 + 1] = value >> (64 - shift % 64);
  return r;
}

TEST(CompactToTarget, WorkedValues) {
  struct Row {
    std::uint32_t bits;
    Uint256 expected;
  };
  const Row rows[] = {
      {0x1d00ffff, shl(0xffff, 208)},
      {0x03123456, Uint256(0x123456, 0, 0, 0)},
      {0x02123456, Uint256(0x1234, 0, 0, 0)},
      {0x01123456, Uint256(0x12, 0, 0, 0)},
      {0x00123456, Uint256()},
      {0x02800000, Uint256(0x8000, 0, 0, 0)},
      {0x03800000, Uint256()},
      {0x04923456, Uint256()},
      {0x2200ffff, shl(0xff, 248)},
      {0x21010000, Uint256()},
      {0x2301ffff, Uint256()},
      // Mantissa straddling a word boundary: bits go into the next word.
      {0x0b00ffff, shl(0xffff, 64)},
      {0x0a7fffff, Uint256(0xff00000000000000ull, 0x7fff, 0, 0)},
      {0x127fffff, Uint256(0, 0xff00000000000000ull, 0x7fff, 0)},
      {0x1a7fffff, Uint256(0, 0, 0xff00000000000000ull, 0x7fff)},  // the exponents of real targets
  };
  for (const auto& row : rows) {
    EXPECT_EQ(compact_to_target(row.bits), row.expected) << std::hex << row.bits;
  }
}

TEST(Uint256Order, ComparesFromMostSignificantWord) {
  EXPECT_LT(Uint256(1, 0, 0, 0), Uint256(2, 0, 0, 0));
  EXPECT_GT(Uint256(0, 0, 0, 1), Uint256(~0ull, ~0ull, ~0ull, 0));
  EXPECT_LT(Uint256(~0ull, 5, 0, 7), Uint256(0, 6, 0, 7));
  EXPECT_EQ(Uint256(1, 2, 3, 4), Uint256(1, 2, 3, 4));
}

TEST(Uint256Order, ProofOfWorkTestIsInclusive) {
  const Uint256 target(5, 0, 9, 1);
  EXPECT_TRUE(meets_target(target, target));
  EXPECT_FALSE(meets_target(Uint256(6, 0, 9, 1), target));
  EXPECT_TRUE(meets_target(Uint256(4, 0, 9, 1), target));
  EXPECT_TRUE(meets_target(Uint256(), Uint256()));
  EXPECT_FALSE(meets_target(Uint256(1, 0, 0, 0), Uint256()));
}

TEST(Uint256Bytes, LittleEndianViewRoundTrips) {
  Hash32 bytes{};
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  const Uint256 v = Uint256::from_le_bytes(bytes);
  EXPECT_EQ(v.words[0], 0x0807060504030201ull);
  EXPECT_EQ(v.words[3], 0x201f1e1d1c1b1a19ull);
  EXPECT_EQ(v.to_le_bytes(), bytes);
}

TEST(FormatHashHex, WorkedValues) {
  Hash32 zero{};
  EXPECT_EQ(format_hash_hex(zero), std::string(64, '0'));
  Hash32 seq{};
  for (int i = 0; i < 32; ++i) seq[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(format_hash_hex(seq),
            "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  // Text follows byte order, least significant byte first, so the number 1 starts with "01".
  EXPECT_EQ(format_hash_hex(Uint256(1, 0, 0, 0)), "01" + std::string(62, '0'));
  Hash32 high{};
  high[0] = 0xab;
  high[31] = 0xf0;
  EXPECT_EQ(format_hash_hex(high), "ab" + std::string(60, '0') + "f0");
}

}  // namespace
}  // namespace brenlow
