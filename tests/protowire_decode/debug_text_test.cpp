// The single-line debug text in which payloads are logged.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "protowire/debug_text.h"
#include "protowire/envelope_decode.h"

namespace brenlow {
namespace {

using protowire::QuarndMessage;

// One table row: make builds its message and renders it when the loop calls it, and text is the
// exact output wanted.
struct TextCase {
  std::function<std::string()> make;
  const char* text;
};

// The rows pin the layout: a singular sub-message is None or Some(...), list elements stand bare,
// strings are quoted, and bytes are lists of decimal numbers. Fields at their defaults are printed
// too.
TEST(DebugText, MessagesAndPayloads) {
  const std::vector<TextCase> cases = {
      {[] {
         QuarndMessage m;
         // Calling the mutable accessor is enough to make the payload present, even though nothing
         // is set in it. The type has no fields, so its name stands without braces.
         m.mutable_get_info_request();
         return payload_debug_text(m);
       },
       "GetInfoRequest(GetInfoRequestMessage)"},
      {[] {
         QuarndMessage m;
         m.mutable_get_info_response();
         return payload_debug_text(m);
       },
       "GetInfoResponse(GetInfoResponseMessage { p2p_id: \"\", mempool_size: 0, server_version: \"\", error: None "
       "})"},
      {[] { return payload_debug_text(QuarndMessage()); }, "None"},
      {[] {
         QuarndMessage m;
         auto* r = m.mutable_get_info_response();
         r->set_p2p_id("peer");
         r->set_mempool_size(12);
         r->set_server_version("0.12.1");
         // The quotes inside the message are escaped once in the output; the expected literal
         // doubles that again for C++.
         r->mutable_error()->set_message("no \"luck\"");
         return payload_debug_text(m);
       },
       "GetInfoResponse(GetInfoResponseMessage { p2p_id: \"peer\", mempool_size: 12, server_version: \"0.12.1\", "
       "error: Some(RpcError { message: \"no \\\"luck\\\"\" }) })"},
      {[] {
         QuarndMessage m;
         m.mutable_ibd_block();
         return payload_debug_text(m);
       },
       "IbdBlock(BlockMessage { header: None, transactions: [] })"},
      {[] {
         protowire::InvRelayBlockMessage m;
         m.mutable_hash()->set_bytes(std::string("\x01\x02\x03"));
         return debug_text(m);
       },
       "InvRelayBlockMessage { hash: Some(Hash { bytes: [1, 2, 3] }) }"},
      {[] { return debug_text(protowire::InvRelayBlockMessage()); }, "InvRelayBlockMessage { hash: None }"},
      {[] {
         protowire::IbdBlockLocatorHighestHashMessage m;
         // Present but empty, so the text says Some(Hash { bytes: [] }) where an untouched field
         // would say None.
         m.mutable_highest_hash();
         return debug_text(m);
       },
       "IbdBlockLocatorHighestHashMessage { highest_hash: Some(Hash { bytes: [] }) }"},
      {[] { return debug_text(protowire::RequestTransactionsMessage()); }, "RequestTransactionsMessage { ids: [] }"},
      {[] { return debug_text(protowire::TransactionNotFoundMessage()); }, "TransactionNotFoundMessage { id: None }"},
      {[] { return debug_text(protowire::AddressesMessage()); }, "AddressesMessage { address_list: [] }"},
      {[] { return debug_text(protowire::RpcError()); }, "RpcError { message: \"\" }"},
      // Declaration order, not wire order: parents second, pruning_point before blue_score.
      {[] {
         protowire::BlockHeader h;
         h.set_version(1);
         h.add_parents()->add_parent_hashes()->set_bytes(std::string("\x07"));
         // Set before pruning_point but printed after it: the order of the setter calls has no
         // effect on the text.
         h.set_blue_score(3);
         h.mutable_pruning_point()->set_bytes(std::string("\x09"));
         return debug_text(h);
       },
       "BlockHeader { version: 1, parents: [BlockLevelParents { parent_hashes: [Hash { bytes: [7] }] }], "
       "hash_merkle_root: None, accepted_id_merkle_root: None, utxo_commitment: None, timestamp: 0, bits: 0, "
       "nonce: 0, daa_score: 0, blue_work: [], pruning_point: Some(Hash { bytes: [9] }), blue_score: 3 }"},
      {[] {
         protowire::RpcBlockHeader h;
         h.set_timestamp(-1);
         h.add_parents()->add_parent_hashes("ab");
         h.add_parents();
         h.set_pruning_point("cd");
         // The largest 64-bit unsigned value, 2^64 - 1; passing it through a signed type would
         // print -1.
         h.set_blue_score(18446744073709551615ull);
         return debug_text(h);
       },
       "RpcBlockHeader { version: 0, parents: [RpcBlockLevelParents { parent_hashes: [\"ab\"] }, "
       "RpcBlockLevelParents { parent_hashes: [] }], hash_merkle_root: \"\", accepted_id_merkle_root: \"\", "
       "utxo_commitment: \"\", timestamp: -1, bits: 0, nonce: 0, daa_score: 0, blue_work: \"\", pruning_point: "
       "\"cd\", blue_score: 18446744073709551615 }"},
      {[] {
         protowire::GetBlocksResponseMessage m;
         m.add_block_hashes("h1");
         m.add_blocks();
         return debug_text(m);
       },
       "GetBlocksResponseMessage { block_hashes: [\"h1\"], blocks: [RpcBlock { header: None, transactions: [], "
       "verbose_data: None }], error: None }"},
      {[] {
         protowire::DaaBlock m;
         // Setting a field through the mutable accessor makes ghostdag_data itself present, hence
         // Some(...) with the other fields at their defaults.
         m.mutable_ghostdag_data()->set_blue_score(4);
         return debug_text(m);
       },
       "DaaBlock { block: None, ghostdag_data: Some(GhostdagData { blue_score: 4, blue_work: [], selected_parent: "
       "None, merge_set_blues: [], merge_set_reds: [], blues_anticone_sizes: [] }) }"},
      {[] {
         protowire::RpcTransactionInput m;
         m.mutable_verbose_data();
         m.set_sig_op_count(2);
         return debug_text(m);
       },
       "RpcTransactionInput { previous_outpoint: None, signature_script: \"\", sequence: 0, sig_op_count: 2, "
       "verbose_data: Some(RpcTransactionInputVerboseData) }"},
      {[] {
         protowire::NetAddress m;
         m.set_timestamp(-5);
         // The explicit length 4 is needed because the address contains zero bytes; built from the
         // bare literal, the string would end after the first byte and print as [10].
         m.set_ip(std::string("\x0a\x00\x00\x01", 4));
         m.set_port(16111);
         return debug_text(m);
       },
       "NetAddress { timestamp: -5, ip: [10, 0, 0, 1], port: 16111 }"},
      {[] {
         protowire::RpcBlockVerboseData m;
         m.set_difficulty(1.5);
         m.set_is_chain_block(true);
         return debug_text(m);
       },
       "RpcBlockVerboseData { hash: \"\", difficulty: 1.5, selected_parent_hash: \"\", transaction_ids: [], "
       "is_header_only: false, blue_score: 0, children_hashes: [], merge_set_blues_hashes: [], "
       "merge_set_reds_hashes: [], is_chain_block: true }"},
      // RejectReason by name; values without a name as signed numbers.
      {[] { return debug_text(protowire::SubmitBlockResponseMessage()); },
       "SubmitBlockResponseMessage { reject_reason: None, error: None }"},
      {[] {
         protowire::SubmitBlockResponseMessage m;
         m.set_reject_reason(protowire::BlockInvalid);
         return debug_text(m);
       },
       "SubmitBlockResponseMessage { reject_reason: BlockInvalid, error: None }"},
      {[] {
         protowire::SubmitBlockResponseMessage m;
         m.set_reject_reason(protowire::IsInIbd);
         return debug_text(m);
       },
       "SubmitBlockResponseMessage { reject_reason: IsInIbd, error: None }"},
      {[] {
         protowire::SubmitBlockResponseMessage m;
         // The enum is open, so the message keeps a number that has no name, and the text falls
         // back to the number itself.
         m.set_reject_reason(static_cast<protowire::RejectReason>(7));
         return debug_text(m);
       },
       "SubmitBlockResponseMessage { reject_reason: 7, error: None }"},
      {[] {
         protowire::SubmitBlockResponseMessage m;
         m.set_reject_reason(static_cast<protowire::RejectReason>(-1));
         return debug_text(m);
       },
       "SubmitBlockResponseMessage { reject_reason: -1, error: None }"},
  };
  // The rows carry no names, so the index in the failure message is what identifies one.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].make(), cases[i].text) << "case " << i;
  }
}

// Walks the envelope's descriptor instead of a hand-written list, so each payload field is checked
// against both payload_kind_name and the text made from a message holding it.
TEST(DebugText, EveryPayloadKindIsNamedByTheTable) {
  // The kind is the message type without "Message"; only IbdBlock (13) shares BlockMessage.
  const auto* envelope = QuarndMessage::descriptor();
  // Pins the size of the envelope: adding or removing a field there means changing this number as
  // well.
  ASSERT_EQ(envelope->field_count(), 115);
  for (int i = 0; i < envelope->field_count(); ++i) {
    const auto* field = envelope->field(i);
    const std::string type = field->message_type()->name();
    ASSERT_TRUE(type.ends_with("Message")) << type;
    // "Message" has 7 characters, so GetInfoRequestMessage (21) keeps its first 14,
    // GetInfoRequest. The assertion above guarantees the suffix, so the subtraction cannot wrap.
    const std::string expected = field->number() == 13 ? "IbdBlock" : type.substr(0, type.size() - 7);
    EXPECT_EQ(payload_kind_name(field->number()), expected);

    QuarndMessage m;
    // Makes the payload present with all its fields unset, the reflection counterpart of calling
    // its mutable accessor.
    m.GetReflection()->MutableMessage(&m, field);
    const std::string text = payload_debug_text(m);
    // Fields differ from type to type, so just the opening is compared here; a type without fields
    // has nothing further to print and is checked in full below.
    EXPECT_TRUE(text.starts_with(expected + "(" + type)) << text;
    if (field->message_type()->field_count() == 0) {
      EXPECT_EQ(text, expected + "(" + type + ")");
    }
  }
  // The envelope has no payload under these numbers, and the lookup answers with an empty name.
  EXPECT_EQ(payload_kind_name(4), "");
  EXPECT_EQ(payload_kind_name(1084), "");
}

struct DoubleCase {
  double value;
  const char* text;
};

// Magnitudes from 1e-4 up to but not including 1e16 are written as decimals, with ".0" added to
// whole numbers; other nonzero finite values take an exponent without a plus sign or padding. Zero
// keeps its sign.
TEST(DebugText, DoubleForms) {
  const std::vector<DoubleCase> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.0, "-1.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100.0"},
      {123456789.125, "123456789.125"},
      {0.0001, "0.0001"},                  // lower edge stays decimal
      {0.00012, "0.00012"},
      {9.99e-5, "9.99e-5"},                // just below it: exponent form
      {1.5e-5, "1.5e-5"},
      {1e-7, "1e-7"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0"},  // largest double below 1e16
      {1e16, "1e16"},                      // upper edge: exponent form
      {1.5e16, "1.5e16"},
      {-2.5e20, "-2.5e20"},
      {123456789012345678.0, "1.2345678901234568e17"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_debug_double(c.value), c.text) << c.text;
  }
}

TEST(DebugText, DoublesReadBackExactly) {
  // Shortest form must still round-trip: walk a spread of magnitudes and bit patterns.
  std::uint64_t bits = 0x0123456789ABCDEFull;
  for (int i = 0; i < 20000; ++i) {
    // A linear congruential step; unsigned overflow wraps modulo 2^64. With the fixed start value
    // each run visits the same patterns, so a failure can be repeated.
    bits = bits * 6364136223846793005ull + 1442695040888963407ull;
    const double v = std::bit_cast<double>(bits);
    // Infinities and NaN are left to the table above: NaN would fail the equality below, and "inf"
    // has neither the exponent nor the point tested for.
    if (!std::isfinite(v)) continue;
    const std::string text = format_debug_double(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    const double magnitude = std::fabs(v);
    // Zero needs its own exclusion, since it lies below 1e-4 yet is printed as a decimal.
    const bool exponent = magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16);
    EXPECT_EQ(text.find('e') != std::string::npos, exponent) << text;
    if (!exponent) {
      // Without an exponent the point must be there, so that 100 reads as 100.0 and not as an
      // integer.
      EXPECT_NE(text.find('.'), std::string::npos) << text;
    }
  }
}

// The input is a std::string so that it can hold a zero byte, as the "nul" row does with its
// explicit length of 5.
struct StringCase {
  std::string in;
  const char* out;
};

TEST(DebugText, StringEscapes) {
  const std::vector<StringCase> cases = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"a\tb\nc\rd", "\"a\\tb\\nc\\rd\""},
      {std::string("nul\0!", 5), "\"nul\\0!\""},
      {"\x01\x1b[31m\x1f", "\"\\u{1}\\u{1b}[31m\\u{1f}\""},  // no raw escape sequence reaches the terminal
      {"del\x7f", "\"del\\u{7f}\""},
      {"c1 \xc2\x80 \xc2\x9b \xc2\x9f", "\"c1 \\u{80} \\u{9b} \\u{9f}\""},
      {"keep \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 '", "\"keep \xc2\xa0 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 '\""},
      {"bad \xff \xc3", "\"bad \\xff \\xc3\""},  // not UTF-8 (never from the wire)
  };
  for (const auto& c : cases) {
    // append_debug_string adds to what is already there, so each row starts from an empty string.
    std::string out;
    append_debug_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// A logged debug text keeps its first `limit` bytes, never ends inside a character, and
// says how much it left out; a text within the limit is the whole text.
TEST(DebugText, LoggedTextIsCutWithAMarker) {
  QuarndMessage m;
  auto* info = m.mutable_get_info_response();
  info->set_p2p_id("peer-\xc3\xa9t\xc3\xa9");  // two-byte characters to cut into
  info->set_server_version("v9");
  const std::string full = payload_debug_text(m);
  const std::string body = debug_text(m.get_info_response());
  // Byte offset of the first two-byte character; the limits in the table are placed around it.
  const auto p2p = full.find("\xc3\xa9");
  ASSERT_NE(p2p, std::string::npos);
  // Builds the expected marker from the number of bytes left out. The marker comes on top of the
  // limit and is not counted in it.
  const auto marker = [](std::size_t left_out) { return fmt::format(kDebugTextCutMarker, left_out); };
  struct Case {
    std::size_t limit;
    std::string want;
  };
  // A limit of p2p + 2 ends just after the character and keeps it. With p2p + 1 the cut moves back
  // to p2p, and the count grows to match: full.size() - p2p, not one less.
  const std::vector<Case> cases = {
      {full.size(), full},
      {full.size() + 100, full},
      {full.size() - 1, full.substr(0, full.size() - 1) + marker(1)},
      {10, full.substr(0, 10) + marker(full.size() - 10)},
      {p2p + 2, full.substr(0, p2p + 2) + marker(full.size() - p2p - 2)},
      // Inside the two bytes of a character: the character goes whole.
      {p2p + 1, full.substr(0, p2p) + marker(full.size() - p2p)},
      {0, marker(full.size())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logged_payload_debug_text(m, c.limit), c.want) << c.limit;
  }
  EXPECT_EQ(logged_debug_text(m.get_info_response(), 12),
            body.substr(0, 12) + marker(body.size() - 12));
  // Called without a limit, the function uses its default, which this short body fits within.
  EXPECT_EQ(logged_debug_text(m.get_info_response()), body);
}

// Past the cut, records at their defaults are counted without being printed; the count must
// still be exact, for records that only look empty (-0.0, a present empty sub-message) too.
TEST(DebugText, CutTextCountsEveryRecordExactly) {
  std::vector<QuarndMessage> messages(3);
  // -0.0 compares equal to 0 but prints one byte longer than "0.0", so counting it as a default
  // would leave the total one short.
  messages[0].mutable_get_block_dag_info_response()->set_difficulty(-0.0);
  auto& blocks = *messages[1].mutable_get_blocks_response();
  // Nearly all blocks are empty, with the exceptions scattered far beyond the small limits, so
  // they have to be counted correctly without being printed. The last block differs too, which
  // covers the end of the list.
  for (int i = 0; i < 3000; ++i) {
    auto& block = *blocks.add_blocks();
    if (i == 1000) block.mutable_header()->set_bits(7);
    if (i == 2000) block.mutable_verbose_data();
    if (i == 2500) block.mutable_verbose_data()->set_difficulty(-0.0);
    if (i == 2999) block.add_transactions();
  }
  auto& template_block = *messages[2].mutable_get_block_template_response()->mutable_block();
  for (int i = 0; i < 3000; ++i) template_block.add_transactions();
  // The index must refer to an existing element, so the list is filled first. This puts one
  // differing record between long runs of defaults.
  template_block.mutable_transactions(1500)->set_version(1);
  for (const auto& m : messages) {
    const std::string full = payload_debug_text(m);
    // Each limit must be below the length of the full text, or no marker would follow. The texts
    // hold no multi-byte characters, so the cut falls exactly at the limit and substr gives the
    // expected start.
    for (const std::size_t limit : {std::size_t{0}, std::size_t{7}, std::size_t{100}, full.size() / 2}) {
      EXPECT_EQ(logged_payload_debug_text(m, limit),
                full.substr(0, limit) + fmt::format(kDebugTextCutMarker, full.size() - limit))
          << full.substr(0, 40) << " at " << limit;
    }
  }
}

// Underscores separate words and disappear; each word gets one capital and the rest in lower case.
// In a run of capitals the last one starts the next word if lower case follows, so IBDBlocks
// splits into Ibd and Blocks. A digit starts no new word: p2p becomes P2p.
TEST(DebugText, NameConversions) {
  EXPECT_EQ(upper_camel_case("get_info_request"), "GetInfoRequest");
  EXPECT_EQ(upper_camel_case("pruning_point_utxo_set_override_notification"),
            "PruningPointUtxoSetOverrideNotification");
  EXPECT_EQ(upper_camel_case("requestIBDBlocks"), "RequestIbdBlocks");
  EXPECT_EQ(upper_camel_case("IS_IN_IBD"), "IsInIbd");
  EXPECT_EQ(upper_camel_case("p2p_id"), "P2pId");
}

}  // namespace
}  // namespace brenlow
