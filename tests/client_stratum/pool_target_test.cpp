// The pool's nonce space and share target.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include "client/stratum/pool_target.h"
#include "client_stratum/stratum_test_support.h"

namespace brenlow {
namespace {

// Tables of inputs and expected results check how a pool's difficulty becomes a 256-bit target and
// how its extranonce becomes a mask and fixed bits for the nonce. The conversions are called
// directly. The apply functions run on a PoolWorkParams preset to marker values, so a refused
// input shows as fields left alone. Log records are matched as text written since a mark in the
// shared capture.
TEST(PoolTarget, DifficultyToTarget) {
  struct Case {
    float difficulty;
    std::string expected;  // debug text of the target, or the error
  };
  // The four limbs run from least to most significant. Difficulty 1 gives 0xffff0000 in the top
  // limb, and 4096 divides that down to 1048560. For 3, exact division would give a top limb of
  // 1431633920; the expected 1431633962 carries the error of 1/3 rounded to a float. At 1e-10 the
  // top limb would need about 4.29e19, which is past 2^64.
  const Case cases[] = {
      {1.0f, "Uint256([0, 0, 0, 4294901760])"},
      {0.5f, "Uint256([0, 0, 0, 8589803520])"},
      {3.0f, "Uint256([0, 0, 12285819783466713088, 1431633962])"},
      {4096.0f, "Uint256([0, 0, 0, 1048560])"},
      {65536.0f, "Uint256([0, 0, 0, 65535])"},
      {1e9f, "Uint256([0, 0, 5439975052915245056, 4])"},
      {2.3282709094019083e-10f, "Uint256([0, 0, 0, 18446744069414584320])"},
      {1e-10f, "Target is too big"},
      {1e-30f, "Difficulty exponent too large"},
      {4.235164736271502e-22f, "Difficulty exponent too large"},
  };
  for (const auto& c : cases) {
    auto t = difficulty_to_target(c.difficulty);
    EXPECT_EQ(t.ok() ? uint256_debug_text(*t) : t.error().message, c.expected) << c.difficulty;
  }
}

TEST(PoolTarget, ApplyDifficulty) {
  auto& logs = testing::LogCapture::instance();
  struct Case {
    float difficulty;
    const char* target;  // debug text afterwards
    const char* record;  // a record it must write
    const char* error;   // "" for success
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Values above 1e9, infinity included, are capped and give the 1e9 target. Zero and negative
  // values still succeed but leave a zero target. Values too small to convert return an error.
  const Case cases[] = {
      {1.0f, "Uint256([0, 0, 0, 4294901760])",
       "Set difficulty: 1 -> target_pool=Uint256([0, 0, 0, 4294901760]) for worker w", ""},
      {2e9f, "Uint256([0, 0, 5439975052915245056, 4])",
       "Difficulty 2000000000 too large for worker w, capping at 1e9", ""},
      {inf, "Uint256([0, 0, 5439975052915245056, 4])",
       "Set difficulty: 1000000000 -> target_pool=Uint256([0, 0, 5439975052915245056, 4]) for worker w", ""},
      {0.0f, "Uint256([0, 0, 0, 0])", "Received invalid difficulty 0 for worker w, setting to default", ""},
      {-1.0f, "Uint256([0, 0, 0, 0])", "Received invalid difficulty -1 for worker w, setting to default", ""},
      {-inf, "Uint256([0, 0, 0, 0])", "Received invalid difficulty -inf for worker w, setting to default", ""},
      {1e-10f, "Uint256([1, 2, 3, 4])", "", "Target is too big"},
      {1e-30f, "Uint256([1, 2, 3, 4])", "", "Difficulty exponent too large"},
  };
  for (const auto& c : cases) {
    PoolWorkParams params;
    // The two error rows expect this start value back, so a failed conversion must not touch the
    // target.
    params.target_pool = Uint256(1, 2, 3, 4);
    // Marked per case, so a record from an earlier row cannot satisfy this one.
    const auto mark = logs.mark();
    const Status s = apply_difficulty(params, c.difficulty, "w");
    EXPECT_EQ(s.ok() ? std::string() : s.error().message, c.error) << c.difficulty;
    EXPECT_EQ(uint256_debug_text(params.target_pool), c.target) << c.difficulty;
    if (*c.record) {
      EXPECT_NE(logs.since(mark).find(c.record), std::string::npos) << logs.since(mark);
    }
  }
}

TEST(PoolTarget, NonceMaskHoldsTheLowBytesOfTheSize) {
  // 8 x size low bits; from 8 bytes on every bit is the miner's.
  const std::uint64_t all = ~std::uint64_t{0};
  // At size 8 a plain shift by 8 x size would reach 64, which C++ leaves undefined for a 64-bit
  // value.
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {
      {0, 0},
      {1, 0xff},
      {2, 0xffff},
      {3, 0xffffff},
      {4, 0xffffffff},
      {5, 0xffffffffff},
      {6, 0xffffffffffff},
      {7, 0x00ffffffffffffff},
      {8, all},
      {9, all},
      {4096, all},
      {std::numeric_limits<std::uint32_t>::max(), all},
  };
  for (const auto& [size, mask] : cases) EXPECT_EQ(nonce_mask_for_size(size), mask) << "size " << size;
}

TEST(PoolTarget, ApplyExtranonce) {
  auto& logs = testing::LogCapture::instance();
  struct Case {
    const char* text;
    std::uint32_t size;
    std::uint64_t mask;
    std::uint64_t fixed;
    const char* error;  // "" for success; on error the fields stay 7 and 9
  };
  // With size 0 the text sets the size, two digits to a byte, rounded down: "ab12" gives 2 bytes,
  // "0" none, and "abc" 1, whose mask 0xff cannot hold 0xabc. With a size given, the value
  // decides, not the digit count: 1 and fourteen zeros is 2^56, one past the 7-byte mask, while
  // seventeen digits worth 1 fit.
  const Case cases[] = {
      {"ab12", 0, 0xffff, 0xab12, ""},
      {"ab12", 4, 0xffffffff, 0xab12, ""},
      {"AB12", 8, ~0ull, 0xab12, ""},
      {"ab12", 7, 0x00ffffffffffffff, 0xab12, ""},
      {"100000000000000", 7, 7, 9, "Extranonce exceeds nonce size"},
      {"+ab12", 2, 0xffff, 0xab12, ""},
      {"0", 0, 0, 0, ""},
      {"00000000000000001", 9, ~0ull, 1, ""},
      {"ffffffffffffffff", 0, ~0ull, ~0ull, ""},
      {"abc", 0, 7, 9, "Extranonce exceeds nonce size"},
      {"", 0, 7, 9, "cannot parse integer from empty string"},
      {"xyz", 0, 7, 9, "invalid digit found in string"},
      {"+", 0, 7, 9, "invalid digit found in string"},
      {"-1", 0, 7, 9, "invalid digit found in string"},
      {"10000000000000000", 9, 7, 9, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    PoolWorkParams params;
    params.nonce_mask = 7;
    params.nonce_fixed = 9;
    const Status s = apply_extranonce(params, c.text, c.size, "w");
    EXPECT_EQ(s.ok() ? std::string() : s.error().message, c.error) << c.text;
    EXPECT_EQ(params.nonce_mask, c.mask) << c.text;
    EXPECT_EQ(params.nonce_fixed, c.fixed) << c.text;
  }
  // The loop has already run these same inputs, so the mark must come after it.
  const auto mark = logs.mark();
  PoolWorkParams params;
  ASSERT_TRUE(apply_extranonce(params, "ab12", 0, "w").ok());
  // Both values are printed as 16 hex digits, padded with zeros.
  EXPECT_NE(logs.since(mark).find("Extranonce set: nonce_fixed=000000000000ab12, nonce_mask=000000000000ffff for worker w"),
            std::string::npos);
  EXPECT_FALSE(apply_extranonce(params, "abc", 0, "w").ok());
  EXPECT_NE(logs.since(mark).find("Extranonce abc exceeds nonce_size 1 for worker w"), std::string::npos);
}

}  // namespace
}  // namespace brenlow
