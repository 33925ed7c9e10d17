// Every message's own fields against the node's tables: the number, name and type of each
// field, in declaration order, and no field beyond them. The round trips, the test node and
// the comparison with libprotobuf all come from the same schema, so only a table written
// apart from it catches a field that moved to another number or type.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "protowire.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// One expected field. The initialisers in the table are positional, and the last two members are
// both C strings, so swapping name and type in a row still compiles and shows up only as failed
// comparisons at run time. The pointers refer to string literals, which live for the whole
// program, so rows can be copied freely.
struct FieldRow {
  // Short message name without a package prefix, spelled exactly as in the schema. It is the
  // grouping key and also the name used for the descriptor lookup, so it has to name a top-level
  // message.
  const char* message;
  // Field number as declared in the schema. Numbers need not rise from row to row: the
  // RpcBlockHeader rows run 1, 12, 3, 4 and so on, because position in the table follows the
  // declaration and not the number.
  int number;
  // Field name as the schema spells it, with underscores, since it is compared with the
  // descriptor's own name and not with a generated accessor.
  const char* field;
  // Has to match the output of type_text character for character: an optional "repeated " first,
  // then either a scalar keyword or "message" or "enum" followed by one space and the short type
  // name.
  const char* type;  // "uint64", "repeated string", "message RpcBlock", "enum RejectReason"
};

// Rows in declaration order, which is the order of the debug text.
const std::vector<FieldRow> kFieldTable = {
    // Block and transaction records.
    {"RpcBlock", 1, "header", "message RpcBlockHeader"},
    {"RpcBlock", 2, "transactions", "repeated message RpcTransaction"},
    {"RpcBlock", 3, "verbose_data", "message RpcBlockVerboseData"},
    {"RpcBlockHeader", 1, "version", "uint32"},
    {"RpcBlockHeader", 12, "parents", "repeated message RpcBlockLevelParents"},
    {"RpcBlockHeader", 3, "hash_merkle_root", "string"},
    {"RpcBlockHeader", 4, "accepted_id_merkle_root", "string"},
    {"RpcBlockHeader", 5, "utxo_commitment", "string"},
    {"RpcBlockHeader", 6, "timestamp", "int64"},
    {"RpcBlockHeader", 7, "bits", "uint32"},
    {"RpcBlockHeader", 8, "nonce", "uint64"},
    {"RpcBlockHeader", 9, "daa_score", "uint64"},
    {"RpcBlockHeader", 10, "blue_work", "string"},
    {"RpcBlockHeader", 14, "pruning_point", "string"},
    {"RpcBlockHeader", 13, "blue_score", "uint64"},
    {"RpcBlockLevelParents", 1, "parent_hashes", "repeated string"},
    {"RpcBlockVerboseData", 1, "hash", "string"},
    {"RpcBlockVerboseData", 11, "difficulty", "double"},
    {"RpcBlockVerboseData", 13, "selected_parent_hash", "string"},
    {"RpcBlockVerboseData", 14, "transaction_ids", "repeated string"},
    {"RpcBlockVerboseData", 15, "is_header_only", "bool"},
    {"RpcBlockVerboseData", 16, "blue_score", "uint64"},
    {"RpcBlockVerboseData", 17, "children_hashes", "repeated string"},
    {"RpcBlockVerboseData", 18, "merge_set_blues_hashes", "repeated string"},
    {"RpcBlockVerboseData", 19, "merge_set_reds_hashes", "repeated string"},
    {"RpcBlockVerboseData", 20, "is_chain_block", "bool"},
    {"RpcTransaction", 1, "version", "uint32"},
    {"RpcTransaction", 2, "inputs", "repeated message RpcTransactionInput"},
    {"RpcTransaction", 3, "outputs", "repeated message RpcTransactionOutput"},
    {"RpcTransaction", 4, "lock_time", "uint64"},
    {"RpcTransaction", 5, "subnetwork_id", "string"},
    {"RpcTransaction", 6, "gas", "uint64"},
    {"RpcTransaction", 8, "payload", "string"},
    {"RpcTransaction", 9, "verbose_data", "message RpcTransactionVerboseData"},
    {"RpcTransaction", 10, "mass", "uint64"},
    {"RpcTransactionInput", 1, "previous_outpoint", "message RpcOutpoint"},
    {"RpcTransactionInput", 2, "signature_script", "string"},
    {"RpcTransactionInput", 3, "sequence", "uint64"},
    {"RpcTransactionInput", 5, "sig_op_count", "uint32"},
    {"RpcTransactionInput", 4, "verbose_data", "message RpcTransactionInputVerboseData"},
    {"RpcOutpoint", 1, "transaction_id", "string"},
    {"RpcOutpoint", 2, "index", "uint32"},
    {"RpcTransactionOutput", 1, "amount", "uint64"},
    {"RpcTransactionOutput", 2, "script_public_key", "message RpcScriptPublicKey"},
    {"RpcTransactionOutput", 3, "verbose_data", "message RpcTransactionOutputVerboseData"},
    {"RpcScriptPublicKey", 1, "version", "uint32"},
    {"RpcScriptPublicKey", 2, "script_public_key", "string"},
    {"RpcTransactionOutputVerboseData", 5, "script_public_key_type", "string"},
    {"RpcTransactionOutputVerboseData", 6, "script_public_key_address", "string"},
    {"RpcTransactionVerboseData", 1, "transaction_id", "string"},
    {"RpcTransactionVerboseData", 2, "hash", "string"},
    {"RpcTransactionVerboseData", 4, "mass", "uint64"},
    {"RpcTransactionVerboseData", 12, "block_hash", "string"},
    {"RpcTransactionVerboseData", 14, "block_time", "uint64"},
    {"RpcUtxoEntry", 1, "amount", "uint64"},
    {"RpcUtxoEntry", 2, "script_public_key", "message RpcScriptPublicKey"},
    {"RpcUtxoEntry", 3, "block_daa_score", "uint64"},
    {"RpcUtxoEntry", 4, "is_coinbase", "bool"},
    {"RpcError", 1, "message", "string"},

    // Mining messages.
    {"GetInfoResponseMessage", 1, "p2p_id", "string"},
    {"GetInfoResponseMessage", 2, "mempool_size", "uint64"},
    {"GetInfoResponseMessage", 3, "server_version", "string"},
    {"GetInfoResponseMessage", 1000, "error", "message RpcError"},
    {"NotifyNewBlockTemplateResponseMessage", 1000, "error", "message RpcError"},
    {"NotifyBlockAddedResponseMessage", 1000, "error", "message RpcError"},
    {"BlockAddedNotificationMessage", 3, "block", "message RpcBlock"},
    {"GetBlockTemplateRequestMessage", 1, "pay_address", "string"},
    {"GetBlockTemplateRequestMessage", 2, "extra_data", "string"},
    {"GetBlockTemplateResponseMessage", 3, "block", "message RpcBlock"},
    {"GetBlockTemplateResponseMessage", 2, "is_synced", "bool"},
    {"GetBlockTemplateResponseMessage", 1000, "error", "message RpcError"},
    {"SubmitBlockRequestMessage", 2, "block", "message RpcBlock"},
    {"SubmitBlockRequestMessage", 3, "allow_non_daa_blocks", "bool"},
    {"SubmitBlockResponseMessage", 1, "reject_reason", "enum RejectReason"},
    {"SubmitBlockResponseMessage", 1000, "error", "message RpcError"},
    {"GetBlockRequestMessage", 1, "hash", "string"},
    {"GetBlockRequestMessage", 3, "include_transactions", "bool"},
    {"GetBlockResponseMessage", 3, "block", "message RpcBlock"},
    {"GetBlockResponseMessage", 1000, "error", "message RpcError"},
    {"GetBlocksRequestMessage", 1, "low_hash", "string"},
    {"GetBlocksRequestMessage", 2, "include_blocks", "bool"},
    {"GetBlocksRequestMessage", 3, "include_transactions", "bool"},
    {"GetBlocksResponseMessage", 4, "block_hashes", "repeated string"},
    {"GetBlocksResponseMessage", 3, "blocks", "repeated message RpcBlock"},
    {"GetBlocksResponseMessage", 1000, "error", "message RpcError"},

    // Notification, chain and UTXO messages.
    {"NotifyVirtualSelectedParentChainChangedResponseMessage", 1000, "error", "message RpcError"},
    {"ResolveFinalityConflictResponseMessage", 1000, "error", "message RpcError"},
    {"NotifyFinalityConflictsResponseMessage", 1000, "error", "message RpcError"},
    {"NotifyUtxosChangedResponseMessage", 1000, "error", "message RpcError"},
    {"NotifyVirtualSelectedParentBlueScoreChangedResponseMessage", 1000, "error", "message RpcError"},
    {"StopNotifyingUtxosChangedResponseMessage", 1000, "error", "message RpcError"},
    {"NotifyPruningPointUtxoSetOverrideResponseMessage", 1000, "error", "message RpcError"},
    {"StopNotifyingPruningPointUtxoSetOverrideResponseMessage", 1000, "error", "message RpcError"},
    {"NotifyVirtualDaaScoreChangedResponseMessage", 1000, "error", "message RpcError"},
    {"VirtualSelectedParentChainChangedNotificationMessage", 1, "removed_chain_block_hashes", "repeated string"},
    {"VirtualSelectedParentChainChangedNotificationMessage", 3, "added_chain_block_hashes", "repeated string"},
    {"GetVirtualSelectedParentChainFromBlockRequestMessage", 1, "start_hash", "string"},
    {"GetVirtualSelectedParentChainFromBlockResponseMessage", 1, "removed_chain_block_hashes", "repeated string"},
    {"GetVirtualSelectedParentChainFromBlockResponseMessage", 3, "added_chain_block_hashes", "repeated string"},
    {"GetVirtualSelectedParentChainFromBlockResponseMessage", 1000, "error", "message RpcError"},
    {"ResolveFinalityConflictRequestMessage", 1, "finality_block_hash", "string"},
    {"FinalityConflictNotificationMessage", 1, "violating_block_hash", "string"},
    {"FinalityConflictResolvedNotificationMessage", 1, "finality_block_hash", "string"},
    {"NotifyUtxosChangedRequestMessage", 1, "addresses", "repeated string"},
    {"GetUtxosByAddressesRequestMessage", 1, "addresses", "repeated string"},
    {"StopNotifyingUtxosChangedRequestMessage", 1, "addresses", "repeated string"},
    {"UtxosChangedNotificationMessage", 1, "added", "repeated message UtxosByAddressesEntry"},
    {"UtxosChangedNotificationMessage", 2, "removed", "repeated message UtxosByAddressesEntry"},
    {"GetUtxosByAddressesResponseMessage", 1, "entries", "repeated message UtxosByAddressesEntry"},
    {"GetUtxosByAddressesResponseMessage", 1000, "error", "message RpcError"},
    {"GetVirtualSelectedParentBlueScoreResponseMessage", 1, "blue_score", "uint64"},
    {"GetVirtualSelectedParentBlueScoreResponseMessage", 1000, "error", "message RpcError"},
    {"VirtualSelectedParentBlueScoreChangedNotificationMessage", 1, "virtual_selected_parent_blue_score", "uint64"},
    {"VirtualDaaScoreChangedNotificationMessage", 1, "virtual_daa_score", "uint64"},
    {"UtxosByAddressesEntry", 1, "address", "string"},
    {"UtxosByAddressesEntry", 2, "outpoint", "message RpcOutpoint"},
    {"UtxosByAddressesEntry", 3, "utxo_entry", "message RpcUtxoEntry"},

    // Node query and peer-management messages.
    {"GetCurrentNetworkResponseMessage", 1, "current_network", "string"},
    {"GetCurrentNetworkResponseMessage", 1000, "error", "message RpcError"},
    {"GetSelectedTipHashResponseMessage", 1, "selected_tip_hash", "string"},
    {"GetSelectedTipHashResponseMessage", 1000, "error", "message RpcError"},
    {"GetBlockCountResponseMessage", 1, "block_count", "uint64"},
    {"GetBlockCountResponseMessage", 2, "header_count", "uint64"},
    {"GetBlockCountResponseMessage", 1000, "error", "message RpcError"},
    {"GetBlockDagInfoResponseMessage", 1, "network_name", "string"},
    {"GetBlockDagInfoResponseMessage", 2, "block_count", "uint64"},
    {"GetBlockDagInfoResponseMessage", 3, "header_count", "uint64"},
    {"GetBlockDagInfoResponseMessage", 4, "tip_hashes", "repeated string"},
    {"GetBlockDagInfoResponseMessage", 5, "difficulty", "double"},
    {"GetBlockDagInfoResponseMessage", 6, "past_median_time", "int64"},
    {"GetBlockDagInfoResponseMessage", 7, "virtual_parent_hashes", "repeated string"},
    {"GetBlockDagInfoResponseMessage", 8, "pruning_point_hash", "string"},
    {"GetBlockDagInfoResponseMessage", 9, "virtual_daa_score", "uint64"},
    {"GetBlockDagInfoResponseMessage", 1000, "error", "message RpcError"},
    {"GetHeadersRequestMessage", 1, "start_hash", "string"},
    {"GetHeadersRequestMessage", 2, "limit", "uint64"},
    {"GetHeadersRequestMessage", 3, "is_ascending", "bool"},
    {"GetHeadersResponseMessage", 1, "headers", "repeated string"},
    {"GetHeadersResponseMessage", 1000, "error", "message RpcError"},
    {"GetSubnetworkRequestMessage", 1, "subnetwork_id", "string"},
    {"GetSubnetworkResponseMessage", 1, "gas_limit", "uint64"},
    {"GetSubnetworkResponseMessage", 1000, "error", "message RpcError"},
    {"EstimateNetworkHashesPerSecondRequestMessage", 1, "window_size", "uint32"},
    {"EstimateNetworkHashesPerSecondRequestMessage", 2, "start_hash", "string"},
    {"EstimateNetworkHashesPerSecondResponseMessage", 1, "network_hashes_per_second", "uint64"},
    {"EstimateNetworkHashesPerSecondResponseMessage", 1000, "error", "message RpcError"},
    {"GetMempoolEntryRequestMessage", 1, "tx_id", "string"},
    {"GetMempoolEntryResponseMessage", 1, "entry", "message MempoolEntry"},
    {"GetMempoolEntryResponseMessage", 1000, "error", "message RpcError"},
    {"GetMempoolEntriesResponseMessage", 1, "entries", "repeated message MempoolEntry"},
    {"GetMempoolEntriesResponseMessage", 1000, "error", "message RpcError"},
    {"MempoolEntry", 1, "fee", "uint64"},
    {"MempoolEntry", 3, "transaction", "message RpcTransaction"},
    {"SubmitTransactionRequestMessage", 1, "transaction", "message RpcTransaction"},
    {"SubmitTransactionRequestMessage", 2, "allow_orphan", "bool"},
    {"SubmitTransactionResponseMessage", 1, "transaction_id", "string"},
    {"SubmitTransactionResponseMessage", 1000, "error", "message RpcError"},
    {"GetPeerAddressesResponseMessage", 1, "addresses", "repeated message GetPeerAddressesKnownAddressMessage"},
    {"GetPeerAddressesResponseMessage", 2, "banned_addresses", "repeated message GetPeerAddressesKnownAddressMessage"},
    {"GetPeerAddressesResponseMessage", 1000, "error", "message RpcError"},
    {"GetPeerAddressesKnownAddressMessage", 1, "addr", "string"},
    {"GetConnectedPeerInfoResponseMessage", 1, "infos", "repeated message GetConnectedPeerInfoMessage"},
    {"GetConnectedPeerInfoResponseMessage", 1000, "error", "message RpcError"},
    {"GetConnectedPeerInfoMessage", 1, "id", "string"},
    {"GetConnectedPeerInfoMessage", 2, "address", "string"},
    {"GetConnectedPeerInfoMessage", 3, "last_ping_duration", "int64"},
    {"GetConnectedPeerInfoMessage", 6, "is_outbound", "bool"},
    {"GetConnectedPeerInfoMessage", 7, "time_offset", "int64"},
    {"GetConnectedPeerInfoMessage", 8, "user_agent", "string"},
    {"GetConnectedPeerInfoMessage", 9, "advertised_protocol_version", "uint32"},
    {"GetConnectedPeerInfoMessage", 10, "time_connected", "int64"},
    {"GetConnectedPeerInfoMessage", 11, "is_ibd_peer", "bool"},
    {"AddPeerRequestMessage", 1, "address", "string"},
    {"AddPeerRequestMessage", 2, "is_permanent", "bool"},
    {"BanRequestMessage", 1, "ip", "string"},
    {"UnbanRequestMessage", 1, "ip", "string"},
    {"AddPeerResponseMessage", 1000, "error", "message RpcError"},
    {"BanResponseMessage", 1000, "error", "message RpcError"},
    {"UnbanResponseMessage", 1000, "error", "message RpcError"},
    {"ShutDownResponseMessage", 1000, "error", "message RpcError"},

    // Peer-to-peer block, transaction and header messages.
    {"Hash", 1, "bytes", "bytes"},
    {"TransactionId", 1, "bytes", "bytes"},
    {"SubnetworkId", 1, "bytes", "bytes"},
    {"BlockHeader", 1, "version", "uint32"},
    {"BlockHeader", 12, "parents", "repeated message BlockLevelParents"},
    {"BlockHeader", 3, "hash_merkle_root", "message Hash"},
    {"BlockHeader", 4, "accepted_id_merkle_root", "message Hash"},
    {"BlockHeader", 5, "utxo_commitment", "message Hash"},
    {"BlockHeader", 6, "timestamp", "int64"},
    {"BlockHeader", 7, "bits", "uint32"},
    {"BlockHeader", 8, "nonce", "uint64"},
    {"BlockHeader", 9, "daa_score", "uint64"},
    {"BlockHeader", 10, "blue_work", "bytes"},
    {"BlockHeader", 14, "pruning_point", "message Hash"},
    {"BlockHeader", 13, "blue_score", "uint64"},
    {"BlockLevelParents", 1, "parent_hashes", "repeated message Hash"},
    {"BlockMessage", 1, "header", "message BlockHeader"},
    {"BlockMessage", 2, "transactions", "repeated message TransactionMessage"},
    {"TransactionMessage", 1, "version", "uint32"},
    {"TransactionMessage", 2, "inputs", "repeated message TransactionInput"},
    {"TransactionMessage", 3, "outputs", "repeated message TransactionOutput"},
    {"TransactionMessage", 4, "lock_time", "uint64"},
    {"TransactionMessage", 5, "subnetwork_id", "message SubnetworkId"},
    {"TransactionMessage", 6, "gas", "uint64"},
    {"TransactionMessage", 8, "payload", "bytes"},
    {"TransactionMessage", 9, "mass", "uint64"},
    {"TransactionInput", 1, "previous_outpoint", "message Outpoint"},
    {"TransactionInput", 2, "signature_script", "bytes"},
    {"TransactionInput", 3, "sequence", "uint64"},
    {"TransactionInput", 4, "sig_op_count", "uint32"},
    {"TransactionOutput", 1, "value", "uint64"},
    {"TransactionOutput", 2, "script_public_key", "message ScriptPublicKey"},
    {"Outpoint", 1, "transaction_id", "message TransactionId"},
    {"Outpoint", 2, "index", "uint32"},
    {"ScriptPublicKey", 1, "script", "bytes"},
    {"ScriptPublicKey", 2, "version", "uint32"},
    {"UtxoEntry", 1, "amount", "uint64"},
    {"UtxoEntry", 2, "script_public_key", "message ScriptPublicKey"},
    {"UtxoEntry", 3, "block_daa_score", "uint64"},
    {"UtxoEntry", 4, "is_coinbase", "bool"},
    {"BlockHeadersMessage", 1, "block_headers", "repeated message BlockHeader"},
    {"BlockLocatorMessage", 1, "hashes", "repeated message Hash"},
    {"RequestRelayBlocksMessage", 1, "hashes", "repeated message Hash"},
    {"InvTransactionsMessage", 1, "ids", "repeated message TransactionId"},
    {"RequestTransactionsMessage", 1, "ids", "repeated message TransactionId"},
    {"InvRelayBlockMessage", 1, "hash", "message Hash"},
    {"TransactionNotFoundMessage", 1, "id", "message TransactionId"},
    {"RequestHeadersMessage", 1, "low_hash", "message Hash"},
    {"RequestHeadersMessage", 2, "high_hash", "message Hash"},
    {"RequestBlockLocatorMessage", 1, "high_hash", "message Hash"},
    {"RequestBlockLocatorMessage", 2, "limit", "uint32"},

    // Peer-to-peer handshake, address, IBD and pruning messages.
    {"VersionMessage", 1, "protocol_version", "uint32"},
    {"VersionMessage", 2, "services", "uint64"},
    {"VersionMessage", 3, "timestamp", "int64"},
    {"VersionMessage", 4, "address", "message NetAddress"},
    {"VersionMessage", 5, "id", "bytes"},
    {"VersionMessage", 6, "user_agent", "string"},
    {"VersionMessage", 8, "disable_relay_tx", "bool"},
    {"VersionMessage", 9, "subnetwork_id", "message SubnetworkId"},
    {"VersionMessage", 10, "network", "string"},
    {"PingMessage", 1, "nonce", "uint64"},
    {"PongMessage", 1, "nonce", "uint64"},
    {"RequestAddressesMessage", 1, "include_all_subnetworks", "bool"},
    {"RequestAddressesMessage", 2, "subnetwork_id", "message SubnetworkId"},
    {"AddressesMessage", 1, "address_list", "repeated message NetAddress"},
    {"NetAddress", 1, "timestamp", "int64"},
    {"NetAddress", 3, "ip", "bytes"},
    {"NetAddress", 4, "port", "uint32"},
    {"RejectMessage", 1, "reason", "string"},
    {"IbdBlockLocatorMessage", 1, "target_hash", "message Hash"},
    {"IbdBlockLocatorMessage", 2, "block_locator_hashes", "repeated message Hash"},
    {"IbdBlockLocatorHighestHashMessage", 1, "highest_hash", "message Hash"},
    {"RequestIbdBlocksMessage", 1, "hashes", "repeated message Hash"},
    {"PruningPointProofMessage", 1, "headers", "repeated message PruningPointProofHeaderArray"},
    {"PruningPointProofHeaderArray", 1, "headers", "repeated message BlockHeader"},
    {"PruningPointsMessage", 1, "headers", "repeated message BlockHeader"},
    {"BlockWithTrustedDataMessage", 1, "block", "message BlockMessage"},
    {"BlockWithTrustedDataMessage", 2, "daa_score", "uint64"},
    {"BlockWithTrustedDataMessage", 3, "daa_window", "repeated message DaaBlock"},
    {"BlockWithTrustedDataMessage", 4, "ghostdag_data", "repeated message BlockGhostdagDataHashPair"},
    {"DaaBlock", 3, "block", "message BlockMessage"},
    {"DaaBlock", 2, "ghostdag_data", "message GhostdagData"},
    {"BlockGhostdagDataHashPair", 1, "hash", "message Hash"},
    {"BlockGhostdagDataHashPair", 2, "ghostdag_data", "message GhostdagData"},
    {"GhostdagData", 1, "blue_score", "uint64"},
    {"GhostdagData", 2, "blue_work", "bytes"},
    {"GhostdagData", 3, "selected_parent", "message Hash"},
    {"GhostdagData", 4, "merge_set_blues", "repeated message Hash"},
    {"GhostdagData", 5, "merge_set_reds", "repeated message Hash"},
    {"GhostdagData", 6, "blues_anticone_sizes", "repeated message BluesAnticoneSizes"},
    {"BluesAnticoneSizes", 1, "blue_hash", "message Hash"},
    {"BluesAnticoneSizes", 2, "anticone_size", "uint32"},
    {"RequestPruningPointUtxoSetMessage", 1, "pruning_point_hash", "message Hash"},
    {"PruningPointUtxoSetChunkMessage", 1, "outpoint_and_utxo_entry_pairs", "repeated message OutpointAndUtxoEntryPair"},
    {"OutpointAndUtxoEntryPair", 1, "outpoint", "message Outpoint"},
    {"OutpointAndUtxoEntryPair", 2, "utxo_entry", "message UtxoEntry"},
};

// The field's type in the table's words.
std::string type_text(const FieldDescriptor* f) {
  // Repetition is the only property of the label that reaches the text. A plain field and one
  // marked optional both start from the empty string, so a row says nothing about presence
  // tracking.
  std::string text = f->is_repeated() ? "repeated " : "";
  // The referenced type has to be named here, because type_name() yields just "message" for every
  // message field. With the name added, a field switched from RpcBlock to RpcBlockHeader no longer
  // matches its row. For RpcBlock.transactions the pieces join to "repeated message
  // RpcTransaction". The type test comes first because message_type() is meaningful only for
  // fields that hold a message.
  if (f->type() == FieldDescriptor::TYPE_MESSAGE) return text + "message " + f->message_type()->name();
  // Same reasoning for enums: the keyword alone would not tell two enums apart.
  // SubmitBlockResponseMessage.reject_reason becomes "enum RejectReason". Only the enum's name is
  // covered, not its values or their numbers.
  if (f->type() == FieldDescriptor::TYPE_ENUM) return text + "enum " + f->enum_type()->name();
  // What remains are scalars, for which type_name() gives the schema keyword. The C++ type would
  // be too coarse: string and bytes share one, yet RpcBlockHeader.blue_work is "string" while
  // BlockHeader.blue_work is "bytes". Integer types that differ only in wire encoding, such as
  // uint64 and fixed64, stay distinct for the same reason.
  return text + f->type_name();
}

// Splits the flat table into one list per message. The key is std::string and not the row's
// pointer, so names are grouped by their characters, whether or not equal literals share an
// address. Rows of one message need not be adjacent in the table, but their order relative to each
// other matters, since the test pairs them with descriptor fields by index.
std::map<std::string, std::vector<FieldRow>> rows_by_message() {
  std::map<std::string, std::vector<FieldRow>> rows;
  // The first row of a message creates its empty list and push_back then appends, which keeps
  // table order: the RpcBlock list ends up as header, transactions, verbose_data. A key exists
  // only once a row has been added, so no list is ever empty and a message without fields cannot
  // appear in the result.
  for (const auto& row : kFieldTable) rows[row.message].push_back(row);
  return rows;
}

// Checks in two directions. The first loop goes from table to schema and compares each listed
// message field by field; the second goes from schema to table and looks for messages that have
// fields but no rows. Each direction misses what the other finds, so both are needed. Everything
// is read from descriptors, and no message is built or serialised.
TEST(ProtowireFields, EveryMessageHasTheFieldsOfItsTable) {
  // The envelope type serves only as a way to reach the descriptor of the file that declares it.
  // Both loops search that one file, so messages pulled in by an import would be outside the
  // check. Descriptors of generated types belong to the protobuf library and last for the whole
  // program, so the raw pointers here are never freed.
  const auto* file = protowire::QuarndMessage::descriptor()->file();
  const auto tables = rows_by_message();
  // Counts distinct message names, not rows. A misspelled name in one of the three RpcBlock rows
  // would form a group of its own and make this 119. When a message gains its first field or is
  // added with fields, both its rows and this figure have to change. A mismatch ends the test
  // before any field is compared.
  ASSERT_EQ(tables.size(), 118u);
  // The map is sorted by name, so messages are visited, and failures reported, alphabetically and
  // not in table order: AddPeerRequestMessage comes first although its rows sit well down the
  // table.
  for (const auto& [name, rows] : tables) {
    // Exact, case-sensitive lookup among the top-level messages of the file; the result is null
    // when the schema has no such name.
    const Descriptor* d = file->FindMessageTypeByName(name);
    // A fatal assertion, because the lines below dereference the pointer. It leaves the whole test
    // body, so after one unknown name neither the remaining messages nor the second loop are
    // checked in that run.
    ASSERT_NE(d, nullptr) << name;
    // Non-fatal, so the loop below still runs and can show which field differs. It is also the
    // only check that sees a surplus at the end: if RpcError had a second field, the loop would
    // compare the single row, find it correct and stop, and only this count, 2 against 1, would
    // fail.
    EXPECT_EQ(d->field_count(), static_cast<int>(rows.size())) << name << ": fields beyond or short of the table";
    // Bounded by both lengths because the count check above lets execution continue when they
    // differ. Without the second bound a message with more fields than rows would read past the
    // end of the list; without the first, a shorter message would be asked for a field it does not
    // have.
    for (int i = 0; i < d->field_count() && i < static_cast<int>(rows.size()); ++i) {
      // field(i) indexes by declaration order, not by field number. For RpcBlockHeader, index 1 is
      // parents with number 12. Moving a field within the schema therefore fails here even if its
      // number stays the same, and the table rows have to move with it.
      const FieldDescriptor* f = d->field(i);
      const FieldRow& row = rows[static_cast<std::size_t>(i)];
      // Since pairing is by position, a field inserted in the middle shifts every later one, and a
      // single change can produce a run of failures. The first reported index, counted from zero,
      // is the place to look.
      EXPECT_EQ(f->name(), row.field) << name << ", field " << i << " in declaration order";
      // Checked separately from the name, so a renumbered field is reported as such while its name
      // still matches. In GetBlocksResponseMessage, index 0 must be 4 and index 1 must be 3.
      EXPECT_EQ(f->number(), row.number) << name << "." << row.field;
      // type_text returns a std::string, so this compares characters and not pointers. A field
      // widened from uint32 to uint64 keeps its name and number and is caught only here.
      EXPECT_EQ(type_text(f), row.type) << name << "." << row.field;
    }
  }
  // Every other type but the envelope has no field, so no field of the schema goes unchecked.
  for (int i = 0; i < file->message_type_count(); ++i) {
    // Visits top-level messages only; a message nested inside another would not be seen by this
    // loop.
    const Descriptor* d = file->message_type(i);
    // The envelope is skipped because it has fields but no rows, so this test does not check its
    // own fields. Comparing pointers is enough, since a generated type has a single descriptor.
    // Messages without fields have nothing to list; one that lost its fields but still has rows
    // was already reported by the first loop.
    if (d == protowire::QuarndMessage::descriptor() || d->field_count() == 0) continue;
    // Presence is all that is asked, because the first loop has already compared the fields of
    // each message in the table. Being non-fatal, it names every message that lacks rows in one
    // run. count() also works on the const map, where operator[] would not compile.
    EXPECT_TRUE(tables.count(d->name())) << d->name() << " has fields but no table";
  }
}

}  // namespace
