/*
 * Pins the scalar proof-of-work hash and its parts to known values: the round count, the lookup
 * table and the 32-bit lane operations. It also checks how the timestamp acts on the result and
 * that the round count stays within 16 to 23.
 */
#include "pow/pow_hash.h"

#include <gtest/gtest.h>

#include <cstring>

namespace brenlow {
namespace {

Hash32 sequence_input() {
  Hash32 in{};
  for (int i = 0; i < 32; ++i) in[i] = static_cast<std::uint8_t>(i);
  return in;
}

TEST(PowHash, WorkedValues) {
  struct Row {
    Hash32 input;
    std::uint64_t timestamp;
    std::uint64_t nonce;
    unsigned rounds;
    std::uint8_t table8[8];
    const char* result;
  };
  const Row rows[] = {
      {Hash32{}, 0, 0, 21, {0x2a, 0xda, 0x96, 0xd5, 0xfb, 0x53, 0xa0, 0x0b},
       "af59de3bc7d66313f3e438a1a978c4f05bc8c6ce22f837f1b03463d599d7aefd"},
      {sequence_input(), 1700000000000ull, 0x0123456789abcdefull, 20,
       {0xe5, 0x28, 0xa5, 0xdd, 0x83, 0xb8, 0x5a, 0xad},
       "627de0f2e1d253b1a7711ede7159e2c87fb22c5e413d8ae86f092f83c01aff0d"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(pow_round_count(row.input, row.timestamp), row.rounds);
    std::uint8_t table[64];
    // The table has 64 bytes, of which the first 8 are compared.
    pow_table(row.input, table);
    EXPECT_EQ(std::memcmp(table, row.table8, 8), 0);
    EXPECT_EQ(format_hash_hex(pow_hash(row.input, row.timestamp, row.nonce)), row.result);
  }
}

TEST(PowHash, TimestampEntersOnlyThroughRoundCount) {
  const Hash32 input = sequence_input();
  const unsigned r0 = pow_round_count(input, 0);
  // Find another timestamp with the same round count and one with a different one.
  std::uint64_t same = 0, different = 0;
  // Starts at 1 so that 0 can mean "not found yet". Later hits overwrite earlier ones until both
  // kinds have turned up; the loop has no other limit.
  for (std::uint64_t t = 1; same == 0 || different == 0; ++t) {
    (pow_round_count(input, t) == r0 ? same : different) = t;
  }
  EXPECT_EQ(pow_hash(input, 0, 42), pow_hash(input, same, 42));
  EXPECT_NE(pow_hash(input, 0, 42), pow_hash(input, different, 42));
}

TEST(PowHash, RoundCountStaysInRange) {
  Hash32 input{};
  bool seen[8] = {};
  for (std::uint64_t t = 0; t < 2000; ++t) {
    // The cast wraps at 256, so input and timestamp vary together. The two asserts below also keep
    // the index into seen within 0 to 7.
    input[0] = static_cast<std::uint8_t>(t);
    const unsigned r = pow_round_count(input, t);
    ASSERT_GE(r, 16u);
    ASSERT_LE(r, 23u);
    seen[r - 16] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);
}

TEST(PowLaneOps, WrapAndRotate) {
  EXPECT_EQ(pow_lane_op(0, 0xffffffffu, 2), 1u);
  EXPECT_EQ(pow_lane_op(1, 1, 2), 0xffffffffu);
  EXPECT_EQ(pow_lane_op(2, 0x80000001u, 1), 0x00000003u);
  EXPECT_EQ(pow_lane_op(2, 0x12345678u, 64), 0x12345678u);
  // Rotation is to the left with the count taken modulo 32: 36 acts as 4 and moves the leading 1
  // to the end, while 64 changes nothing.
  EXPECT_EQ(pow_lane_op(2, 0x12345678u, 36), 0x23456781u);
  EXPECT_EQ(pow_lane_op(3, 0xf0f0f0f0u, 0xffffffffu), 0x0f0f0f0fu);
}

}  // namespace
}  // namespace brenlow
