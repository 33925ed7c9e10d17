// Decoding of received envelopes: the exact failure texts with their field paths, the
// nesting budget, and how repeated, merged and skipped fields come out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protowire/debug_text.h"
#include "protowire/encode.h"
#include "protowire/envelope_decode.h"
#include "protowire_decode/hex.h"

namespace brenlow {
namespace {

using test::hex_bytes;
using test::repeat;

std::string decode_failure(const std::string& bytes) {
  auto decoded = decode_quarnd_message(bytes);
  if (decoded) return "decoded: " + payload_debug_text(decoded.value());
  return decoded.error().text();
}

std::string decode_payload(const std::string& bytes) {
  auto decoded = decode_quarnd_message(bytes);
  if (!decoded) return "error: " + decoded.error().text();
  return payload_debug_text(decoded.value());
}

struct FailureCase {
  const char* hex;
  const char* text;  // after "failed to decode Protobuf message: "
};

TEST(EnvelopeDecode, FailuresGiveExactTexts) {
  const std::vector<FailureCase> cases = {
      // Key checks, in their order: key range, wire type, field number 0.
      {"00", "invalid tag value: 0"},
      {"06", "invalid wire type value: 6"},
      {"07", "invalid wire type value: 7"},
      {"80 80 80 80 10", "invalid key value: 4294967296"},
      {"86 80 80 80 10", "invalid key value: 4294967302"},
      // Varints: cut off, tenth byte above 1, longer than ten bytes; a tenth byte of 1 is read.
      {"80", "invalid varint"},
      {"FF FF FF FF FF FF FF FF FF 02", "invalid varint"},
      {"80 80 80 80 80 80 80 80 80 80 00", "invalid varint"},
      {"FF FF FF FF FF FF FF FF FF 01", "invalid key value: 18446744073709551615"},
      // Payload entries must be length-delimited.
      {"B8 42 00", "QuarndMessage.payload: invalid wire type: Varint (expected LengthDelimited)"},
      {"BC 42", "QuarndMessage.payload: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"BA 42 05 00", "QuarndMessage.payload: buffer underflow"},
      {"BA 42 01 08 01", "QuarndMessage.payload: delimited length exceeded"},
      {"BA 42 02 08 80", "QuarndMessage.payload: invalid varint"},
      {"BA 42 01 00", "QuarndMessage.payload: invalid tag value: 0"},
      // Skipping the envelope's undeclared fields.
      {"24", "unexpected end group tag"},
      {"23 2C", "unexpected end group tag"},
      {"23", "invalid varint"},
      {"21 00 00 00", "buffer underflow"},
      {"25 00 00 00", "buffer underflow"},
      {"22 05 00", "buffer underflow"},
      // Strings must be strict UTF-8 (invalid byte, overlong form, surrogate).
      {"C2 42 03 1A 01 FF",
       "GetInfoResponseMessage.server_version: QuarndMessage.payload: invalid string value: data is not UTF-8 "
       "encoded"},
      {"C2 42 04 1A 02 C0 80",
       "GetInfoResponseMessage.server_version: QuarndMessage.payload: invalid string value: data is not UTF-8 "
       "encoded"},
      {"C2 42 05 1A 03 ED A0 80",
       "GetInfoResponseMessage.server_version: QuarndMessage.payload: invalid string value: data is not UTF-8 "
       "encoded"},
      // Declared fields with a foreign wire type.
      {"C2 42 02 18 01",
       "GetInfoResponseMessage.server_version: QuarndMessage.payload: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      {"C2 42 01 1B",
       "GetInfoResponseMessage.server_version: QuarndMessage.payload: invalid wire type: StartGroup (expected "
       "LengthDelimited)"},
      {"C2 42 09 11 00 00 00 00 00 00 00 00",
       "GetInfoResponseMessage.mempool_size: QuarndMessage.payload: invalid wire type: SixtyFourBit (expected "
       "Varint)"},
      {"E2 40 02 28 00",
       "GetBlockDagInfoResponseMessage.difficulty: QuarndMessage.payload: invalid wire type: Varint (expected "
       "SixtyFourBit)"},
      {"CA 02 02 08 01",
       "BlockHeadersMessage.block_headers: QuarndMessage.payload: invalid wire type: Varint (expected "
       "LengthDelimited)"},
      // Lengths and fixed-size values are checked against the whole input ...
      {"C2 42 02 1A 05", "GetInfoResponseMessage.server_version: QuarndMessage.payload: buffer underflow"},
      {"E2 40 02 29 00", "GetBlockDagInfoResponseMessage.difficulty: QuarndMessage.payload: buffer underflow"},
      // ... and a field that runs past its message's length prefix fails that message.
      {"E2 40 02 29 00 00 00 00 00 00 00 00", "QuarndMessage.payload: delimited length exceeded"},
      {"C2 42 02 1A 03 61 62 63", "QuarndMessage.payload: delimited length exceeded"},
      // Context entries, innermost first.
      {"F2 3E 06 1A 04 0A 02 0A 00",
       "RpcBlockHeader.version: RpcBlock.header: GetBlockTemplateResponseMessage.block: QuarndMessage.payload: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"F2 3E 09 1A 07 0A 05 62 03 0A 01 FF",
       "RpcBlockLevelParents.parent_hashes: RpcBlockHeader.parents: RpcBlock.header: "
       "GetBlockTemplateResponseMessage.block: QuarndMessage.payload: invalid string value: data is not UTF-8 "
       "encoded"},
      {"A2 02 08 1A 06 1A 04 0A 02 0A 00",
       "BlockHeader.version: BlockMessage.header: DaaBlock.block: BlockWithTrustedDataMessage.daa_window: "
       "QuarndMessage.payload: invalid wire type: LengthDelimited (expected Varint)"},
      {"F2 3E 07 1A 05 12 03 42 01 FF",
       "RpcTransaction.payload: RpcBlock.transactions: GetBlockTemplateResponseMessage.block: "
       "QuarndMessage.payload: invalid string value: data is not UTF-8 encoded"},
      {"DA 41 04 0A 02 18 00",
       "UtxosByAddressesEntry.utxo_entry: UtxosChangedNotificationMessage.added: QuarndMessage.payload: invalid "
       "wire type: Varint (expected LengthDelimited)"},
      {"CA 3F 05 0A 03 42 01 FF",
       "GetConnectedPeerInfoMessage.user_agent: GetConnectedPeerInfoResponseMessage.infos: QuarndMessage.payload: "
       "invalid string value: data is not UTF-8 encoded"},
      {"A2 41 07 0A 05 1A 03 42 01 FF",
       "RpcTransaction.payload: MempoolEntry.transaction: GetMempoolEntriesResponseMessage.entries: "
       "QuarndMessage.payload: invalid string value: data is not UTF-8 encoded"},
      {"9A 3F 05 12 03 0A 01 FF",
       "GetPeerAddressesKnownAddressMessage.addr: GetPeerAddressesResponseMessage.banned_addresses: "
       "QuarndMessage.payload: invalid string value: data is not UTF-8 encoded"},
      {"1A 04 12 02 1A 00",
       "TransactionInput.sequence: TransactionMessage.inputs: QuarndMessage.payload: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"12 08 0A 06 62 04 0A 02 08 00",
       "Hash.bytes: BlockLevelParents.parent_hashes: BlockHeader.parents: BlockMessage.header: "
       "QuarndMessage.payload: invalid wire type: Varint (expected LengthDelimited)"},
      {"A2 01 03 32 01 FF",
       "VersionMessage.user_agent: QuarndMessage.payload: invalid string value: data is not UTF-8 encoded"},
      // A bad second list element fails the whole message, the good first one with it.
      {"A2 02 06 1A 00 1A 02 18 00",
       "DaaBlock.block: BlockWithTrustedDataMessage.daa_window: QuarndMessage.payload: invalid wire type: Varint "
       "(expected LengthDelimited)"},
      // A good first payload does not save a bad second one.
      {"BA 42 00 C2 42 03 1A 01 FF",
       "GetInfoResponseMessage.server_version: QuarndMessage.payload: invalid string value: data is not UTF-8 "
       "encoded"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_failure(hex_bytes(c.hex)), std::string("failed to decode Protobuf message: ") + c.text)
        << "input: " << c.hex;
  }
}

TEST(EnvelopeDecode, ErrorCarriesDescriptionAndContextSeparately) {
  auto decoded = decode_quarnd_message(hex_bytes("F2 3E 06 1A 04 0A 02 0A 00"));
  ASSERT_FALSE(decoded);
  const MessageDecodeError& e = decoded.error();
  EXPECT_EQ(e.description(), "invalid wire type: LengthDelimited (expected Varint)");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"RpcBlockHeader", "version"},
      {"RpcBlock", "header"},
      {"GetBlockTemplateResponseMessage", "block"},
      {"QuarndMessage", "payload"},
  };
  EXPECT_EQ(e.context(), expected);
  EXPECT_EQ(e.to_error().message, e.text());
}

// Field 4 is not used by the envelope: k nested groups of it, optionally with a field inside.
std::string nested_groups(int depth, const std::string& inner = "") {
  return repeat("\x23", depth) + inner + repeat("\x24", depth);
}

TEST(EnvelopeDecode, GroupNestingBudgetOfTheEnvelope) {
  EXPECT_EQ(decode_payload(nested_groups(99)), "None");
  EXPECT_EQ(decode_payload(nested_groups(100)), "None");
  EXPECT_EQ(decode_failure(nested_groups(101)), "failed to decode Protobuf message: recursion limit reached");
  // Anything inside the hundredth group is one level too deep.
  EXPECT_EQ(decode_failure(nested_groups(100, hex_bytes("20 01"))),
            "failed to decode Protobuf message: recursion limit reached");
  EXPECT_EQ(decode_payload(nested_groups(99, hex_bytes("20 01"))), "None");
}

TEST(EnvelopeDecode, GroupNestingBudgetIsOneLessInsideThePayload) {
  auto in_get_info_request = [](const std::string& body) {
    std::string out = hex_bytes("BA 42");
    // body length as a varint (at most two bytes here)
    if (body.size() < 128) {
      out += static_cast<char>(body.size());
    } else {
      out += static_cast<char>(0x80 | (body.size() & 0x7F));
      out += static_cast<char>(body.size() >> 7);
    }
    return out + body;
  };
  EXPECT_EQ(decode_payload(in_get_info_request(nested_groups(99))), "GetInfoRequest(GetInfoRequestMessage)");
  EXPECT_EQ(decode_failure(in_get_info_request(nested_groups(100))),
            "failed to decode Protobuf message: QuarndMessage.payload: recursion limit reached");
  // Inside a record of the payload, one less again.
  // GetBlockTemplateResponse { block: RpcBlock { <field 4 groups> } }
  auto in_block = [](const std::string& groups) {
    std::string block = hex_bytes("1A");
    block += static_cast<char>(0x80 | (groups.size() & 0x7F));
    block += static_cast<char>(groups.size() >> 7);
    block += groups;
    std::string out = hex_bytes("F2 3E");
    out += static_cast<char>(0x80 | (block.size() & 0x7F));
    out += static_cast<char>(block.size() >> 7);
    return out + block;
  };
  EXPECT_EQ(decode_payload(in_block(nested_groups(98))),
            "GetBlockTemplateResponse(GetBlockTemplateResponseMessage { block: Some(RpcBlock { header: None, "
            "transactions: [], verbose_data: None }), is_synced: false, error: None })");
  // Field 4 of RpcBlock is undeclared, so the failure has no entry of the block's own.
  EXPECT_EQ(decode_failure(in_block(nested_groups(99))),
            "failed to decode Protobuf message: GetBlockTemplateResponseMessage.block: QuarndMessage.payload: "
            "recursion limit reached");
}

struct DecodeCase {
  const char* hex;
  const char* payload;            // payload debug text
  const char* written = nullptr;  // when set: the bytes the decoded envelope is written back as
};

TEST(EnvelopeDecode, ValuesMergesAndSkips) {
  const std::vector<DecodeCase> cases = {
      {"", "None"},
      {"BA 42 00", "GetInfoRequest(GetInfoRequestMessage)"},
      {"BA 42 02 08 01", "GetInfoRequest(GetInfoRequestMessage)"},
      {"CA 43 00", "NotifyNewBlockTemplateRequest(NotifyNewBlockTemplateRequestMessage)"},
      // Numbers the envelope does not use are skipped, groups included.
      {"20 01", "None"},
      {"E2 43 00", "None"},
      {"EA 43 00", "None"},
      {"23 08 01 12 00 1B 1C 24 BA 42 00", "GetInfoRequest(GetInfoRequestMessage)"},
      {"21 01 02 03 04 05 06 07 08 25 01 02 03 04", "None"},
      // Of two kinds the last wins; two of the same kind merge.
      {"BA 42 00 CA 43 00", "NotifyNewBlockTemplateRequest(NotifyNewBlockTemplateRequestMessage)"},
      {"C2 42 03 0A 01 61 C2 42 03 1A 01 62",
       "GetInfoResponse(GetInfoResponseMessage { p2p_id: \"a\", mempool_size: 0, server_version: \"b\", error: "
       "None })"},
      // Scalars and strings keep the last value.
      {"C2 42 06 10 01 10 02 1A 00",
       "GetInfoResponse(GetInfoResponseMessage { p2p_id: \"\", mempool_size: 2, server_version: \"\", error: "
       "None })"},
      {"C2 42 06 1A 01 61 1A 01 62",
       "GetInfoResponse(GetInfoResponseMessage { p2p_id: \"\", mempool_size: 0, server_version: \"b\", error: "
       "None })"},
      // Sub-messages merge field by field: entry { fee: 5 } + entry { transaction } -> both.
      {"BA 3F 08 0A 02 08 05 0A 02 1A 00",
       "GetMempoolEntryResponse(GetMempoolEntryResponseMessage { entry: Some(MempoolEntry { fee: 5, "
       "transaction: Some(RpcTransaction { version: 0, inputs: [], outputs: [], lock_time: 0, subnetwork_id: "
       "\"\", gas: 0, payload: \"\", verbose_data: None, mass: 0 }) }), error: None })"},
      // A present sub-message with an empty body stays present.
      {"BA 3F 02 0A 00",
       "GetMempoolEntryResponse(GetMempoolEntryResponseMessage { entry: Some(MempoolEntry { fee: 0, "
       "transaction: None }), error: None })"},
      // List entries accumulate in arrival order, empty ones included.
      {"E2 40 08 22 01 61 22 00 22 01 62",
       "GetBlockDagInfoResponse(GetBlockDagInfoResponseMessage { network_name: \"\", block_count: 0, "
       "header_count: 0, tip_hashes: [\"a\", \"\", \"b\"], difficulty: 0.0, past_median_time: 0, "
       "virtual_parent_hashes: [], pruning_point_hash: \"\", virtual_daa_score: 0, error: None })"},
      // A bool from any nonzero varint; uint32 keeps the low 32 bits; int64 is two's complement.
      {"D2 3F 02 10 02", "AddPeerRequest(AddPeerRequestMessage { address: \"\", is_permanent: true })"},
      {"82 43 06 08 87 80 80 80 10",
       "EstimateNetworkHashesPerSecondRequest(EstimateNetworkHashesPerSecondRequestMessage { window_size: 7, "
       "start_hash: \"\" })"},
      {"82 01 0B 08 FF FF FF FF FF FF FF FF FF 01", "Ping(PingMessage { nonce: 18446744073709551615 })"},
      // Enumerations are open.
      {"E2 3E 02 08 02", "SubmitBlockResponse(SubmitBlockResponseMessage { reject_reason: IsInIbd, error: None })"},
      {"E2 3E 02 08 07", "SubmitBlockResponse(SubmitBlockResponseMessage { reject_reason: 7, error: None })"},
      {"E2 3E 0B 08 FF FF FF FF FF FF FF FF FF 01",
       "SubmitBlockResponse(SubmitBlockResponseMessage { reject_reason: -1, error: None })"},
      // Field order on the wire does not matter; undeclared numbers inside records are skipped.
      {"F2 3E 06 1A 02 0A 00 10 01",
       "GetBlockTemplateResponse(GetBlockTemplateResponseMessage { block: Some(RpcBlock { header: "
       "Some(RpcBlockHeader { version: 0, parents: [], hash_merkle_root: \"\", accepted_id_merkle_root: \"\", "
       "utxo_commitment: \"\", timestamp: 0, bits: 0, nonce: 0, daa_score: 0, blue_work: \"\", pruning_point: "
       "\"\", blue_score: 0 }), transactions: [], verbose_data: None }), is_synced: true, error: None })"},
      {"F2 3E 0A 1A 06 0A 04 10 05 58 01 10 01",
       "GetBlockTemplateResponse(GetBlockTemplateResponseMessage { block: Some(RpcBlock { header: "
       "Some(RpcBlockHeader { version: 0, parents: [], hash_merkle_root: \"\", accepted_id_merkle_root: \"\", "
       "utxo_commitment: \"\", timestamp: 0, bits: 0, nonce: 0, daa_score: 0, blue_work: \"\", pruning_point: "
       "\"\", blue_score: 0 }), transactions: [], verbose_data: None }), is_synced: true, error: None })"},
      // A present field-less record skips what it holds.
      {"E2 3F 0A 0A 08 12 06 22 04 08 01 10 02",
       "SubmitTransactionRequest(SubmitTransactionRequestMessage { transaction: Some(RpcTransaction { version: "
       "0, inputs: [RpcTransactionInput { previous_outpoint: None, signature_script: \"\", sequence: 0, "
       "sig_op_count: 0, verbose_data: Some(RpcTransactionInputVerboseData) }], outputs: [], lock_time: 0, "
       "subnetwork_id: \"\", gas: 0, payload: \"\", verbose_data: None, mass: 0 }), allow_orphan: false })"},
      // Header: version from a varint above 32 bits, undeclared 2 and 11 skipped, timestamp -1, an empty
      // parent level and an empty hash text kept.
      {"F2 3E 1F 1A 1D 0A 1B 08 85 80 80 80 10 10 07 30 FF FF FF FF FF FF FF FF FF 01 58 01 62 00 62 02 0A 00",
       "GetBlockTemplateResponse(GetBlockTemplateResponseMessage { block: Some(RpcBlock { header: "
       "Some(RpcBlockHeader { version: 5, parents: [RpcBlockLevelParents { parent_hashes: [] }, "
       "RpcBlockLevelParents { parent_hashes: [\"\"] }], hash_merkle_root: \"\", accepted_id_merkle_root: \"\", "
       "utxo_commitment: \"\", timestamp: -1, bits: 0, nonce: 0, daa_score: 0, blue_work: \"\", pruning_point: "
       "\"\", blue_score: 0 }), transactions: [], verbose_data: None }), is_synced: false, error: None })",
       "F2 3E 17 1A 15 0A 13 08 05 30 FF FF FF FF FF FF FF FF FF 01 62 00 62 02 0A 00"},
      // is_header_only from the varint 2 is true and is written back as 1.
      {"F2 3E 06 1A 04 1A 02 78 02",
       "GetBlockTemplateResponse(GetBlockTemplateResponseMessage { block: Some(RpcBlock { header: None, "
       "transactions: [], verbose_data: Some(RpcBlockVerboseData { hash: \"\", difficulty: 0.0, "
       "selected_parent_hash: \"\", transaction_ids: [], is_header_only: true, blue_score: 0, children_hashes: "
       "[], merge_set_blues_hashes: [], merge_set_reds_hashes: [], is_chain_block: false }) }), is_synced: "
       "false, error: None })",
       "F2 3E 06 1A 04 1A 02 78 01"},
      // Transaction field 7 and output verbose data fields 1 to 4 (every wire type) are skipped.
      {"E2 3F 1D 0A 1B 38 01 1A 17 1A 15 08 01 11 00 00 00 00 00 00 00 00 1A 00 25 00 00 00 00 2A 01 61",
       "SubmitTransactionRequest(SubmitTransactionRequestMessage { transaction: Some(RpcTransaction { version: "
       "0, inputs: [], outputs: [RpcTransactionOutput { amount: 0, script_public_key: None, verbose_data: "
       "Some(RpcTransactionOutputVerboseData { script_public_key_type: \"a\", script_public_key_address: \"\" "
       "}) }], lock_time: 0, subnetwork_id: \"\", gas: 0, payload: \"\", verbose_data: None, mass: 0 }), "
       "allow_orphan: false })",
       "E2 3F 09 0A 07 1A 05 1A 03 2A 01 61"},
      // A template response without field 3 has no block.
      {"F2 3E 02 10 01",
       "GetBlockTemplateResponse(GetBlockTemplateResponseMessage { block: None, is_synced: true, error: None })"},
      // A present error does not stop the other fields from being read.
      {"C2 42 0E C2 3E 03 0A 01 78 0A 01 61 10 07 1A 01 62",
       "GetInfoResponse(GetInfoResponseMessage { p2p_id: \"a\", mempool_size: 7, server_version: \"b\", error: "
       "Some(RpcError { message: \"x\" }) })"},
      // Two lists arriving interleaved keep their own arrival order.
      {"82 40 09 1A 01 62 0A 01 61 1A 01 63",
       "VirtualSelectedParentChainChangedNotification(VirtualSelectedParentChainChangedNotificationMessage { "
       "removed_chain_block_hashes: [\"a\"], added_chain_block_hashes: [\"b\", \"c\"] })",
       "82 40 09 0A 01 61 1A 01 62 1A 01 63"},
      {"DA 41 07 0A 05 0A 01 61 12 00",
       "UtxosChangedNotification(UtxosChangedNotificationMessage { added: [UtxosByAddressesEntry { address: "
       "\"a\", outpoint: Some(RpcOutpoint { transaction_id: \"\", index: 0 }), utxo_entry: None }], removed: [] "
       "})"},
      // Undeclared fields 4 and 5 of a peer info in every wire type are skipped; time_offset -1 is kept.
      {"CA 3F 20 0A 1E 20 01 29 00 00 00 00 00 00 00 00 22 01 00 2D 00 00 00 00 38 FF FF FF FF FF FF FF FF FF 01",
       "GetConnectedPeerInfoResponse(GetConnectedPeerInfoResponseMessage { infos: [GetConnectedPeerInfoMessage { "
       "id: \"\", address: \"\", last_ping_duration: 0, is_outbound: false, time_offset: -1, user_agent: \"\", "
       "advertised_protocol_version: 0, time_connected: 0, is_ibd_peer: false }], error: None })",
       "CA 3F 0D 0A 0B 38 FF FF FF FF FF FF FF FF FF 01"},
      {"9A 3F 02 12 00",
       "GetPeerAddressesResponse(GetPeerAddressesResponseMessage { addresses: [], banned_addresses: "
       "[GetPeerAddressesKnownAddressMessage { addr: \"\" }], error: None })"},
      // A later fee replaces the earlier one, transactions merge, and MempoolEntry field 2 is skipped.
      {"BA 3F 12 0A 08 08 05 10 01 1A 02 08 01 0A 06 08 06 1A 02 50 02",
       "GetMempoolEntryResponse(GetMempoolEntryResponseMessage { entry: Some(MempoolEntry { fee: 6, "
       "transaction: Some(RpcTransaction { version: 1, inputs: [], outputs: [], lock_time: 0, subnetwork_id: "
       "\"\", gas: 0, payload: \"\", verbose_data: None, mass: 2 }) }), error: None })"},
      // The kind keeps which block number arrived.
      {"12 00", "Block(BlockMessage { header: None, transactions: [] })", "12 00"},
      {"6A 00", "IbdBlock(BlockMessage { header: None, transactions: [] })", "6A 00"},
      {"1A 09 08 01 38 05 42 01 FF 48 02",
       "Transaction(TransactionMessage { version: 1, inputs: [], outputs: [], lock_time: 0, subnetwork_id: None, "
       "gas: 0, payload: [255], mass: 2 })",
       "1A 07 08 01 42 01 FF 48 02"},
      {"F2 02 06 10 85 80 80 80 10", "RequestBlockLocator(RequestBlockLocatorMessage { high_hash: None, limit: 5 })",
       "F2 02 02 10 05"},
      {"72 02 0A 00", "InvRelayBlock(InvRelayBlockMessage { hash: Some(Hash { bytes: [] }) })"},
      // Absent and present-but-empty hashes stay different.
      {"FA 01 00", "IbdBlockLocatorHighestHash(IbdBlockLocatorHighestHashMessage { highest_hash: None })",
       "FA 01 00"},
      {"FA 01 02 0A 00",
       "IbdBlockLocatorHighestHash(IbdBlockLocatorHighestHashMessage { highest_hash: Some(Hash { bytes: [] }) })",
       "FA 01 02 0A 00"},
      // Version field 7 and NetAddress field 2 are not kept; protocol_version keeps its low 32 bits.
      {"A2 01 19 08 85 80 80 80 10 18 FF FF FF FF FF FF FF FF FF 01 22 04 10 05 20 50 38 01",
       "Version(VersionMessage { protocol_version: 5, services: 0, timestamp: -1, address: Some(NetAddress { "
       "timestamp: 0, ip: [], port: 80 }), id: [], user_agent: \"\", disable_relay_tx: false, subnetwork_id: "
       "None, network: \"\" })",
       "A2 01 11 08 05 18 FF FF FF FF FF FF FF FF FF 01 22 02 20 50"},
      // DaaBlock: field 1 skipped, block ahead of ghostdag_data on the wire; written back in number order.
      {"A2 02 08 1A 06 08 01 1A 00 12 00",
       "BlockWithTrustedData(BlockWithTrustedDataMessage { block: None, daa_score: 0, daa_window: [DaaBlock { "
       "block: Some(BlockMessage { header: None, transactions: [] }), ghostdag_data: Some(GhostdagData { "
       "blue_score: 0, blue_work: [], selected_parent: None, merge_set_blues: [], merge_set_reds: [], "
       "blues_anticone_sizes: [] }) }], ghostdag_data: [] })",
       "A2 02 06 1A 04 12 00 1A 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_payload(hex_bytes(c.hex)), c.payload) << "input: " << c.hex;
    if (c.written != nullptr) {
      auto decoded = decode_quarnd_message(hex_bytes(c.hex));
      ASSERT_TRUE(decoded) << "input: " << c.hex;
      EXPECT_EQ(encode_message(decoded.value()), hex_bytes(c.written)) << "input: " << c.hex;
    }
  }
}

// The responses and notifications the node client acts on, written byte for byte from the
// node's field tables with every field set: each value must land in the field of its name.
TEST(EnvelopeDecode, WhatTheNodeClientReadsComesFromTheNodesFieldNumbers) {
  const std::string error_x = "C2 3E 03 0A 01 78";  // 1000 error { 1 message "x" }
  const std::string header =
      "08 01 1A 01 61 22 01 62 2A 01 63 "        // 1 version, 3, 4, 5 the three roots
      "30 FE FF FF FF FF FF FF FF FF 01 "        // 6 timestamp -2
      "38 03 "                                   // 7 bits
      "40 85 80 80 80 80 80 80 80 80 01 "        // 8 nonce 2^63 + 5
      "48 06 52 01 64 62 03 0A 01 65 "           // 9 daa_score, 10 blue_work, 12 one parent level
      "68 07 72 01 66";                          // 13 blue_score, 14 pruning_point
  const std::string header_text =
      "RpcBlockHeader { version: 1, parents: [RpcBlockLevelParents { parent_hashes: [\"e\"] }], "
      "hash_merkle_root: \"a\", accepted_id_merkle_root: \"b\", utxo_commitment: \"c\", timestamp: -2, bits: 3, "
      "nonce: 9223372036854775813, daa_score: 6, blue_work: \"d\", pruning_point: \"f\", blue_score: 7 }";
  const std::string error_text = "error: Some(RpcError { message: \"x\" })";
  const struct {
    std::string hex;
    std::string payload;
  } cases[] = {
      {"C2 42 0F 0A 01 70 10 09 1A 02 76 31 " + error_x,
       "GetInfoResponse(GetInfoResponseMessage { p2p_id: \"p\", mempool_size: 9, server_version: \"v1\", " +
           error_text + " })"},
      {"D2 43 06 " + error_x,
       "NotifyNewBlockTemplateResponse(NotifyNewBlockTemplateResponseMessage { " + error_text + " })"},
      {"82 3F 06 " + error_x, "NotifyBlockAddedResponse(NotifyBlockAddedResponseMessage { " + error_text + " })"},
      {"E2 3E 08 08 02 " + error_x,
       "SubmitBlockResponse(SubmitBlockResponseMessage { reject_reason: IsInIbd, " + error_text + " })"},
      {"F2 3E 3E 10 01 1A 34 0A 32 " + header + " " + error_x,
       "GetBlockTemplateResponse(GetBlockTemplateResponseMessage { block: Some(RpcBlock { header: Some(" +
           header_text + "), transactions: [], verbose_data: None }), is_synced: true, " + error_text + " })"},
      {"8A 3F 36 1A 34 0A 32 " + header,
       "BlockAddedNotification(BlockAddedNotificationMessage { block: Some(RpcBlock { header: Some(" +
           header_text + "), transactions: [], verbose_data: None }) })"},
      {"92 40 3C 1A 34 0A 32 " + header + " " + error_x,
       "GetBlockResponse(GetBlockResponseMessage { block: Some(RpcBlock { header: Some(" + header_text +
           "), transactions: [], verbose_data: None }), " + error_text + " })"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_payload(hex_bytes(c.hex)), c.payload) << c.hex;
}

TEST(EnvelopeDecode, DoubleKeepsItsBitsIncludingNaN) {
  // GetBlockDagInfoResponse { difficulty } with 1.5, and with a NaN carrying a payload.
  auto d = decode_quarnd_message(hex_bytes("E2 40 09 29 00 00 00 00 00 00 F8 3F"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get_block_dag_info_response().difficulty(), 1.5);
  auto nan = decode_quarnd_message(hex_bytes("E2 40 09 29 01 00 00 00 00 00 F8 7F"));
  ASSERT_TRUE(nan);
  const double v = nan->get_block_dag_info_response().difficulty();
  EXPECT_NE(v, v);
}

TEST(EnvelopeDecode, SchemaUsesOnlyTheTypesTheReaderKnows) {
  // The reader handles exactly these types; a new type in the schema must come with its rules.
  using google::protobuf::FieldDescriptor;
  const auto* file = protowire::QuarndMessage::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* message = file->message_type(i);
    EXPECT_EQ(message->nested_type_count(), 0) << message->name();
    for (int k = 0; k < message->field_count(); ++k) {
      const FieldDescriptor* f = message->field(k);
      switch (f->type()) {
        case FieldDescriptor::TYPE_BOOL:
        case FieldDescriptor::TYPE_INT32:
        case FieldDescriptor::TYPE_UINT32:
        case FieldDescriptor::TYPE_ENUM:
        case FieldDescriptor::TYPE_INT64:
        case FieldDescriptor::TYPE_UINT64:
        case FieldDescriptor::TYPE_DOUBLE:
          EXPECT_FALSE(f->is_repeated()) << f->full_name() << ": no repeated numbers on this wire";
          break;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE: break;
        default: ADD_FAILURE() << f->full_name() << " has a type the reader does not handle";
      }
    }
  }
}

TEST(Utf8, StrictValidation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"));  // é € 😀 U+10FFFF
  EXPECT_TRUE(is_valid_utf8(std::string("\0", 1)));
  EXPECT_FALSE(is_valid_utf8("\x80"));              // stray continuation
  EXPECT_FALSE(is_valid_utf8("\xC3"));              // cut off
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut off
  EXPECT_FALSE(is_valid_utf8("\xC1\xBF"));          // overlong two-byte
  EXPECT_FALSE(is_valid_utf8("\xE0\x9F\xBF"));      // overlong three-byte
  EXPECT_FALSE(is_valid_utf8("\xF0\x8F\xBF\xBF"));  // overlong four-byte
  EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xF5\x80\x80\x80"));
  EXPECT_FALSE(is_valid_utf8("\xE2\x28\xA1"));      // bad continuation
}

}  // namespace
}  // namespace brenlow
