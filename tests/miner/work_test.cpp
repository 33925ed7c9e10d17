/*
 * Checks the path of work from a node block or pool job through PowState::create, and what happens
 * to a template once a nonce is found for it. The expected hashes and header bytes are fixed
 * strings, so a change in byte order or hash input fails here even if the code stays consistent
 * with itself. A PowState keeps a shared pointer to its template, while set_nonce and
 * report_block_found act on the template directly. The block statistics are shared by the whole
 * process.
 */
#include <gtest/gtest.h>

#include "miner/block_stats.h"
#include "miner/pow_state.h"
#include "miner/work_template.h"
#include "miner_test_support.h"

namespace brenlow {
namespace {

using testing::worked_block;

// Bytes come out in storage order, high digit first, so a little-endian integer reads backwards:
// 0x0102 stored in two bytes gives "0201".
std::string hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

TEST(PowStateTest, WorkedNodeBlock) {
  auto state = PowState::create(WorkTemplate::Block::from_rpc_block(worked_block()), 7);
  ASSERT_TRUE(state.ok()) << state.error().message;
  const std::string pre = "dfd78fcc311f6830da7c030bc6946526e51f74553b8bdc38d7d54a771e095b54";
  // The 72 bytes are a 32-byte hash, the timestamp as 8 little-endian bytes (1700000000000 is
  // 0x18bcfe56800, hence 00 68 e5 cf 8b 01 00 00) and 32 zero bytes.
  EXPECT_EQ(hex(state->hash_header), pre + "0068e5cf8b010000" + std::string(64, '0'));
  // Words run from least to most significant. Compact 0x1d00ffff shifts 0xffff left by 8 * (0x1d -
  // 3) = 208 bits, which is 16 bits into the word that starts at bit 192.
  EXPECT_EQ(state->target, Uint256(0, 0, 0, 0xffffull << 16));  // 0xffff * 2^208
  EXPECT_EQ(state->target, compact_to_target(0x1d00ffff));
  EXPECT_EQ(state->nonce_mask, ~0ull);
  EXPECT_EQ(state->nonce_fixed, 0u);
  EXPECT_EQ(state->timestamp, 1700000000000u);
  EXPECT_EQ(state->job_id, 7u);
  EXPECT_TRUE(state->work->is_block());

  const std::uint64_t nonce = 0x0123456789abcdefull;
  EXPECT_EQ(hex(state->pow_input(nonce)), "d35f2aed83c4857c40e67ba6c4503c6a4cda6bd24fb1f32b8b33772befc8bf5f");
  EXPECT_EQ(format_hash_hex(state->pow_value(nonce)),
            "30f1cf85be233c398b9c213f744e259de78ca03e9d7003890c3c2d48b886a869");
}

TEST(PowStateTest, NodeBlockEdgeCases) {
  auto block = worked_block();
  block.mutable_header()->set_timestamp(-2);
  auto negative = PowState::create(WorkTemplate::Block::from_rpc_block(block), 0);
  ASSERT_TRUE(negative.ok());
  // The signed node timestamp keeps its 64-bit pattern, so -2 becomes 2^64 - 2 instead of being
  // refused.
  EXPECT_EQ(negative->timestamp, 0xfffffffffffffffeull);
  EXPECT_EQ(negative->nonce_mask, ~0ull);

  auto missing = PowState::create(WorkTemplate::Block(), 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Header is missing");

  // The block still carries timestamp -2, accepted above, so only the malformed root can cause
  // this failure.
  block.mutable_header()->set_hash_merkle_root("xyz");
  auto bad = PowState::create(WorkTemplate::Block::from_rpc_block(block), 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("hash_merkle_root"), std::string::npos) << bad.error().message;
}

TEST(PowStateTest, PoolJobTakesItsFieldsAsTheyAre) {
  WorkTemplate::StratumJob job;
  job.job_id = "j1";
  job.header_hash = Uint256(1, 0, 0, 0);
  job.timestamp = 0x0102030405060708ull;
  job.target = Uint256(5, 6, 7, 8);
  job.nonce_mask = 0xffffffff;
  job.nonce_fixed = 0x12;
  auto state = PowState::create(job, 3);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(hex(state->hash_header),
            "01" + std::string(62, '0') + "0807060504030201" + std::string(64, '0'));
  EXPECT_EQ(state->target, job.target);
  // The fixed value 0x12 overlaps the mask, yet both are stored unchanged; the mask does not lose
  // those two bits.
  EXPECT_EQ(state->nonce_mask, 0xffffffffu);
  EXPECT_EQ(state->nonce_fixed, 0x12u);
  EXPECT_EQ(state->timestamp, job.timestamp);

  // Copies of a state hash alike but advance independently; they share the template.
  PowState copy = *state;
  EXPECT_EQ(copy.pow_input(99), state->pow_input(99));
  // If the copies shared one hasher, this byte would reach both and their results would still
  // match.
  blake3_hasher_update(&copy.hasher, "x", 1);
  EXPECT_NE(copy.pow_input(99), state->pow_input(99));
  EXPECT_EQ(copy.work.get(), state->work.get());
}

// A found block shares the template's body and has a header of its own.
TEST(WorkTemplateTest, SetNonceWritesIntoACopyOnly) {
  const WorkTemplate original = WorkTemplate::Block::from_rpc_block(worked_block());
  WorkTemplate found = original;
  ASSERT_TRUE(found.set_nonce(42).ok());
  EXPECT_EQ(found.as_block()->header()->nonce(), 42u);
  EXPECT_EQ(original.as_block()->header()->nonce(), 0x0123456789abcdefull);
  // Equal data pointers prove sharing; a duplicated body with the same contents would fail.
  EXPECT_EQ(found.as_block()->body().data(), original.as_block()->body().data());
  EXPECT_EQ(found.as_block()->header()->bits(), original.as_block()->header()->bits());
  EXPECT_EQ(template_timestamp(found), template_timestamp(original));
  ASSERT_TRUE(found.set_nonce(7).ok());  // a second find on the copy starts from its header
  EXPECT_EQ(found.as_block()->header()->nonce(), 7u);

  WorkTemplate::StratumJob fields;
  fields.timestamp = 17;
  WorkTemplate job = fields;
  ASSERT_TRUE(job.set_nonce(9).ok());
  EXPECT_EQ(job.as_job()->nonce, 9u);
  EXPECT_EQ(template_timestamp(job), 17u);

  WorkTemplate headless = WorkTemplate::Block();
  auto r = headless.set_nonce(1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Header exists on creation");
  EXPECT_EQ(template_timestamp(headless), 0u);
  EXPECT_EQ(template_timestamp(original), 1700000000000u);
}

TEST(BlockFoundReportTest, PoolJobWithoutDisplayHashIsSkippedAndOthersCount) {
  const auto& stats = BlockStats::global();
  // Other tests in the process may already have counted blocks, so only differences from this
  // baseline are meaningful.
  const std::uint64_t before = stats->accepted();
  WorkTemplate::StratumJob job;
  job.job_id = "x";
  report_block_found(job);
  EXPECT_EQ(stats->accepted(), before);
  job.display_hash = "abc";
  report_block_found(job);
  EXPECT_EQ(stats->accepted(), before + 1);
  // A node block counts without any display hash being set; that condition applies to pool jobs.
  report_block_found(WorkTemplate::Block::from_rpc_block(worked_block()));
  EXPECT_EQ(stats->accepted(), before + 2);
}

}  // namespace
}  // namespace brenlow
