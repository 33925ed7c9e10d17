/*
 * Checks block_header_hash against fixed digests, against a serialization spelled out by hand, and
 * for the error it gives on malformed fields. The layout test hashes the hand-written bytes
 * directly with BLAKE3, so the expected digest doesn't depend on the serializer under test. Most
 * cases start from a header that is valid but all zero and change just what they are about, so a
 * failure points at one field.
 */
#include "pow/header_hash.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pow/header_fixture.h"
#include "protowire.pb.h"

namespace brenlow {
namespace {

using Bytes = std::vector<std::uint8_t>;
using F = HeaderHashError::Field;
using R = HeaderHashError::Reason;
using testing::hex_of;
using testing::worked_header;



// The four hash texts have to be set, because an empty one is rejected as having the wrong length.
// The other fields keep their protobuf defaults, which hash as zero numbers, no parent levels and
// an empty blue_work.
protowire::RpcBlockHeader zero_header() {
  protowire::RpcBlockHeader h;
  h.set_hash_merkle_root(hex_of(0));
  h.set_accepted_id_merkle_root(hex_of(0));
  h.set_utxo_commitment(hex_of(0));
  h.set_pruning_point(hex_of(0));
  return h;
}

std::string digest_hex(const protowire::RpcBlockHeader& h, std::int64_t ts, std::uint64_t nonce) {
  auto r = block_header_hash(h, ts, nonce);
  // The error text takes the place of the digest, so a failed comparison shows the reason, and it
  // can't equal a 64-digit digest.
  if (!r.ok()) return "error: " + r.error().message;
  return format_hash_hex(*r);
}

std::string keyed_digest_hex(const Bytes& serialization) {
  // Keyed BLAKE3 takes a key of exactly 32 bytes; the initializer fills the rest after the nine
  // letters with zeros.
  std::uint8_t key[32] = {'B', 'l', 'o', 'c', 'k', 'H', 'a', 's', 'h'};
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key);
  blake3_hasher_update(&h, serialization.data(), serialization.size());
  Hash32 out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return format_hash_hex(out);
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes le64(std::uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

TEST(BlockHeaderHash, WorkedDigests) {
  const auto h = worked_header();
  // Timestamp and nonce come from the arguments, not from the header: h has both set, yet this
  // digest is the one for zeros.
  EXPECT_EQ(digest_hex(h, 0, 0), "dfd78fcc311f6830da7c030bc6946526e51f74553b8bdc38d7d54a771e095b54");
  EXPECT_EQ(digest_hex(h, h.timestamp(), h.nonce()),
            "d949d6e4d9772eabee5d09d7376457abe4abf7aa332a75ee02c086bb521c60ba");
  EXPECT_EQ(digest_hex(zero_header(), 0, 0),
            "53ed188245c0761e90f8f042462b6e23a00ddf1e1617b08c49eef879e7a376bb");
}

// Each case changes the zero header and states its full serialization byte by byte.
TEST(BlockHeaderHash, SerializationLayout) {
  struct Case {
    const char* name;
    std::function<void(protowire::RpcBlockHeader&)> edit;
    std::int64_t timestamp;
    Bytes serialization;
  };
  const Bytes roots = zeros(96);  // three zero hashes
  // These 36 bytes, with 2 for the version, 8 for the parent level count, 96 for the roots, 8 for
  // the blue_work length and 32 for the pruning point, give the 182 checked below.
  const Bytes middle = zeros(8 + 4 + 8 + 8 + 8);  // timestamp, bits, nonce, daa score, blue score
  const Bytes pruning = zeros(32);
  const Bytes blue64 = [] {
    Bytes b;
    // The largest value is 31 * 7 = 217, so no byte wraps and all 32 differ; a swapped or reversed
    // order would change the digest.
    for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(i * 7));
    return b;
  }();
  std::string blue64_hex;
  for (auto v : blue64) blue64_hex += hex_of(v, 1);
  const std::string blue63_hex = blue64_hex.substr(1);  // byte 0 is 0x00: its first digit is implied

  // Numbers are little-endian and each variable part has a 64-bit count in front. blue_work is
  // padded on the left to whole bytes, so "abc" becomes length 2 and then 0a bc. Leading zero
  // bytes are kept: the 64-digit text starts with 00 and still has length 32, and the 63-digit
  // text gives the same bytes.
  const Case cases[] = {
      {"zero header is 182 bytes", [](auto&) {}, 0,
       cat({zeros(2), zeros(8), roots, middle, zeros(8), pruning})},
      {"version 0xffff", [](auto& h) { h.set_version(0xffff); }, 0,
       cat({{0xff, 0xff}, zeros(8), roots, middle, zeros(8), pruning})},
      {"two empty parent levels",
       [](auto& h) {
         // An empty level still writes its own count of zero, so the parents take 24 bytes here
         // (level count 2, then 0 and 0) instead of 8.
         h.add_parents();
         h.add_parents();
       },
       0, cat({zeros(2), le64(2), le64(0), le64(0), roots, middle, zeros(8), pruning})},
      {"blue_work abc", [](auto& h) { h.set_blue_work("abc"); }, 0,
       cat({zeros(2), zeros(8), roots, middle, le64(2), {0x0a, 0xbc}, pruning})},
      {"blue_work of 64 digits", [&](auto& h) { h.set_blue_work(blue64_hex); }, 0,
       cat({zeros(2), zeros(8), roots, middle, le64(32), blue64, pruning})},
      {"blue_work of 63 digits", [&](auto& h) { h.set_blue_work(blue63_hex); }, 0,
       cat({zeros(2), zeros(8), roots, middle, le64(32), blue64, pruning})},
      {"negative timestamp", [](auto&) {}, -1,
       cat({zeros(2), zeros(8), roots, le64(~0ull), zeros(4 + 8 + 8 + 8), zeros(8), pruning})},
      {"worked header, pre-proof-of-work form", [](auto& h) { h = worked_header(); }, 0,
       cat({{0x01, 0x00}, le64(1), le64(1), Bytes(32, 0x11), Bytes(32, 0x22), Bytes(32, 0x33), Bytes(32, 0x44),
            zeros(8), {0xff, 0xff, 0x00, 0x1d}, zeros(8), le64(5), le64(6), le64(2), {0x0a, 0xbc},
            Bytes(32, 0x55)})},
  };
  for (const auto& c : cases) {
    auto h = zero_header();
    c.edit(h);
    EXPECT_EQ(digest_hex(h, c.timestamp, 0), keyed_digest_hex(c.serialization)) << c.name;
  }
  // These sizes are tied to the first and last rows, so a new case belongs between them. The last
  // one has 42 bytes more: 8 for a hash count, 32 for the parent hash and 2 for blue_work.
  EXPECT_EQ(cases[0].serialization.size(), 182u);
  EXPECT_EQ(cases[std::size(cases) - 1].serialization.size(), 224u);
}

TEST(BlockHeaderHash, UpperCaseHashTextsGiveTheSameDigest) {
  auto lower = worked_header();
  // The fixture's hash texts hold digits only, where case makes no difference, so two of them are
  // replaced by texts made of letters.
  lower.set_pruning_point(hex_of(0xab));
  lower.mutable_parents(0)->set_parent_hashes(0, hex_of(0xcd));
  auto upper = lower;
  std::string ab, cd;
  for (int i = 0; i < 32; ++i) ab += "AB", cd += "CD";
  upper.set_pruning_point(ab);
  upper.mutable_parents(0)->set_parent_hashes(0, cd);
  upper.set_blue_work("ABC");
  EXPECT_EQ(digest_hex(upper, 0, 0), digest_hex(lower, 0, 0));
  // Shows that the replaced fields do reach the digest; otherwise the equality above would prove
  // nothing.
  EXPECT_NE(digest_hex(lower, 0, 0), digest_hex(worked_header(), 0, 0));
}

TEST(BlockHeaderHash, ErrorsNameTheFirstBadField) {
  struct Case {
    const char* name;
    // A plain function pointer, so the edits in this table can't capture anything.
    void (*edit)(protowire::RpcBlockHeader&);
    F field;
    R reason;
    std::size_t level, index, position;
  };
  // Level, index and position stay 0 where they don't apply. For hash texts an odd length is
  // reported before a wrong one: 63 and 65 characters give OddLength, 62 gives WrongLength.
  // blue_work may have an odd length, so 65 characters are TooLong there.
  const Case cases[] = {
      {"version 0x10000", [](auto& h) { h.set_version(0x10000); }, F::Version, R::VersionTooLarge, 0, 0, 0},
      {"63 characters", [](auto& h) { h.set_hash_merkle_root(std::string(63, '0')); }, F::HashMerkleRoot,
       R::OddLength, 0, 0, 0},
      {"65 characters", [](auto& h) { h.set_accepted_id_merkle_root(std::string(65, '0')); },
       F::AcceptedIdMerkleRoot, R::OddLength, 0, 0, 0},
      {"62 characters", [](auto& h) { h.set_utxo_commitment(std::string(62, '0')); }, F::UtxoCommitment,
       R::WrongLength, 0, 0, 0},
      {"empty pruning point", [](auto& h) { h.set_pruning_point(""); }, F::PruningPoint, R::WrongLength, 0,
       0, 0},
      {"letter g", [](auto& h) { (*h.mutable_utxo_commitment())[5] = 'g'; }, F::UtxoCommitment,
       R::InvalidCharacter, 0, 0, 5},
      {"letter g last", [](auto& h) { (*h.mutable_pruning_point())[63] = 'g'; }, F::PruningPoint,
       R::InvalidCharacter, 0, 0, 63},
      {"parent level 1, hash 2",
       [](auto& h) {
         // Level 0 and the first two hashes of level 1 are valid, so the expected numbers 1, 2 and
         // 10 are all nonzero and can't pass by being left at their defaults.
         h.add_parents()->add_parent_hashes(hex_of(1));
         auto* level = h.add_parents();
         level->add_parent_hashes(hex_of(2));
         level->add_parent_hashes(hex_of(3));
         std::string bad = hex_of(4);
         bad[10] = 'g';
         level->add_parent_hashes(bad);
       },
       F::ParentHash, R::InvalidCharacter, 1, 2, 10},
      {"blue_work 65 characters", [](auto& h) { h.set_blue_work(std::string(65, '1')); }, F::BlueWork,
       R::TooLong, 0, 0, 0},
      {"blue_work letter g", [](auto& h) { h.set_blue_work("12g"); }, F::BlueWork, R::InvalidCharacter, 0,
       0, 2},
      {"serialization order: parents before the roots",
       [](auto& h) {
         // Both fields are bad, and the edit sets the later one first; the error must follow the
         // order of serialization, not the order of the calls.
         h.set_hash_merkle_root("x");
         h.add_parents()->add_parent_hashes("");
       },
       F::ParentHash, R::WrongLength, 0, 0, 0},
      {"serialization order: blue_work before pruning_point",
       [](auto& h) {
         h.set_pruning_point("x");
         h.set_blue_work("z");
       },
       F::BlueWork, R::InvalidCharacter, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto h = zero_header();
    c.edit(h);
    for (std::int64_t ts : {0, 5}) {  // both forms read the same text fields
      auto r = block_header_hash(h, ts, 0);
      // ASSERT rather than EXPECT, since the next lines read the error, which a successful result
      // doesn't have.
      ASSERT_FALSE(r.ok()) << c.name;
      const auto& e = r.error();
      EXPECT_EQ(e.field, c.field) << c.name;
      EXPECT_EQ(e.reason, c.reason) << c.name;
      EXPECT_EQ(e.level, c.level) << c.name;
      EXPECT_EQ(e.index, c.index) << c.name;
      EXPECT_EQ(e.position, c.position) << c.name;
      EXPECT_NE(e.message.find(header_field_name(c.field)), std::string::npos) << e.message;
    }
  }
}

TEST(BlockHeaderHash, MessagesAreReadable) {
  auto h = zero_header();
  h.add_parents();
  // The empty level 0 puts the bad hash in level 1. "zz" is wrong in length and in characters, and
  // the length is what gets reported.
  h.add_parents()->add_parent_hashes("zz");
  EXPECT_EQ(block_header_hash(h, 0, 0).error().message,
            "header field parents (level 1, hash 0): hash text has length 2, expected 64");
  h = zero_header();
  (*h.mutable_hash_merkle_root())[7] = '\x01';
  EXPECT_EQ(block_header_hash(h, 0, 0).error().message,
            "header field hash_merkle_root: invalid hex byte 0x01 at position 7");
  h = zero_header();
  h.set_version(70000);
  EXPECT_EQ(block_header_hash(h, 0, 0).error().message, "header field version: 70000 does not fit in 16 bits");
}

}  // namespace
}  // namespace brenlow
