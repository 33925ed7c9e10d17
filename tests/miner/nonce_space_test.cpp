#include "miner/nonce_space.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <set>
#include <vector>

namespace brenlow {
namespace {

constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

TEST(NonceSpace, OnlyTheWholeSpaceIsMinedAlongTheRanges) {
  EXPECT_TRUE(is_full_nonce_space(kAll, 0));
  EXPECT_FALSE(is_full_nonce_space(kAll, 1));
  EXPECT_FALSE(is_full_nonce_space(0xffffffff, 0));
  EXPECT_FALSE(is_full_nonce_space(0, 0));
}

TEST(NonceSpace, DepositPlacesBitsInOrder) {
  EXPECT_EQ(deposit_bits(0, 0x54ed), 0u);
  EXPECT_EQ(deposit_bits(1, 0x54ed), 0x1u);
  EXPECT_EQ(deposit_bits(0b111, 0x54ed), 0xdu);      // bits 0, 2, 3
  EXPECT_EQ(deposit_bits(0x1ff, 0x54ed), 0x54edu);  // all nine free bits
  EXPECT_EQ(deposit_bits(kAll, 0x8000000000000001), 0x8000000000000001u);
}

// Every thread's share walked to its end: together they are exactly the nonces that obey
// the pool's rule, each handed out once, and each share starts at its rotation.
TEST(NonceSpace, SharesCoverTheSpaceOnceForAnyShapeAndThreadCount) {
  struct Case {
    std::uint64_t mask, fixed;
    std::uint16_t threads;
  };
  const Case cases[] = {
      {0xffff, 0xab12, 16},  // extranonce "ab12" of size 0 (eth form): 512 nonces
      {0xffff, 0xab12, 7},   // shares of unequal size
      {0xf0f, 0x101, 3},     // a hole in the mask
      {0xff, 0, 1},
      {0xff, 0xff, 4},       // one nonce, three empty shares
      {0x7, 0x2, 9},         // more threads than nonces
      {0, 0, 2},             // the miner itself given mask 0: nonce 0 only
      {0x3f, 0x1c0, 5},      // fixed bits outside the mask stay set
  };
  for (const auto& c : cases) {
    std::set<std::uint64_t> expected;
    const std::uint64_t free = c.mask & ~c.fixed;
    for (std::uint64_t v = 0; v <= (c.mask | c.fixed); ++v) {
      if ((v & ~(c.mask | c.fixed)) == 0 && (v & c.fixed) == c.fixed) expected.insert(v);
    }
    std::multiset<std::uint64_t> taken;
    std::uint64_t sizes = 0;
    for (std::uint16_t i = 0; i < c.threads; ++i) {
      const std::uint64_t rotation = 12345u * (i + 1);
      NonceShare share(c.mask, c.fixed, c.threads, i, rotation);
      sizes += share.size();
      std::vector<std::uint64_t> walk;
      while (share.remaining() != 0) walk.push_back(share.take());
      ASSERT_EQ(walk.size(), share.size());
      if (!walk.empty()) {
        // The walk starts `rotation` nonces into the share, in increasing order.
        const std::uint64_t smallest = *std::min_element(walk.begin(), walk.end());
        std::uint64_t start = smallest;
        for (std::uint64_t k = 0; k < rotation % walk.size(); ++k) start = (((start | ~free) + 1) & free) | c.fixed;
        EXPECT_EQ(walk.front(), start) << std::hex << c.mask << " " << c.fixed << " thread " << i;
      }
      taken.insert(walk.begin(), walk.end());
    }
    EXPECT_EQ(sizes, expected.size()) << std::hex << c.mask << " " << c.fixed;
    EXPECT_EQ(taken, std::multiset<std::uint64_t>(expected.begin(), expected.end()))
        << std::hex << c.mask << " " << c.fixed << " threads " << std::dec << c.threads;
  }
}

TEST(NonceSpace, WideSharesMeetEdgeToEdge) {
  // 2^63 nonces (all bits free but the fixed lowest one) over 3 threads, and 2^30 over 7.
  struct Wide {
    std::uint64_t mask, fixed;
    int threads;
  };
  for (auto [mask, fixed, threads] : {Wide{kAll, 1, 3}, Wide{0xffffffff, 0x12, 7}}) {
    const std::uint64_t free = mask & ~fixed;
    std::uint64_t total = 0;
    for (int i = 0; i < threads; ++i) {
      NonceShare share(mask, fixed, static_cast<std::uint16_t>(threads), static_cast<std::uint16_t>(i), 0);
      total += share.size();
      const std::uint64_t first = share.take();
      EXPECT_EQ(first & fixed, fixed);
      EXPECT_EQ(first & ~(mask | fixed), 0u);
      if (i + 1 < threads) {
        // The nonce after this share's last one is the next thread's first.
        NonceShare last(mask, fixed, static_cast<std::uint16_t>(threads), static_cast<std::uint16_t>(i), share.size() - 1);
        NonceShare next(mask, fixed, static_cast<std::uint16_t>(threads), static_cast<std::uint16_t>(i + 1), 0);
        EXPECT_EQ((((last.current() | ~free) + 1) & free) | fixed, next.current());
      }
    }
    EXPECT_EQ(total, std::uint64_t{1} << std::popcount(free));
  }
}

}  // namespace
}  // namespace brenlow
