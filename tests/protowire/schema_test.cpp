// The schema is checked against the node's own tables, so that a typo in a
// name, a number or a type of the envelope cannot slip through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "protowire.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// The kind is the envelope's field name in Pascal case, the message its type. They are separate
// columns because one does not always follow from the other: IbdBlock carries a BlockMessage.
struct PayloadRow {
  int number;
  const char* kind;
  const char* message;
};

// number, payload kind, message type
const std::vector<PayloadRow> kPayloadTable = {
    {1, "Addresses", "AddressesMessage"},
    {2, "Block", "BlockMessage"},
    {3, "Transaction", "TransactionMessage"},
    {5, "BlockLocator", "BlockLocatorMessage"},
    {6, "RequestAddresses", "RequestAddressesMessage"},
    {10, "RequestRelayBlocks", "RequestRelayBlocksMessage"},
    {12, "RequestTransactions", "RequestTransactionsMessage"},
    {13, "IbdBlock", "BlockMessage"},
    {14, "InvRelayBlock", "InvRelayBlockMessage"},
    {15, "InvTransactions", "InvTransactionsMessage"},
    {16, "Ping", "PingMessage"},
    {17, "Pong", "PongMessage"},
    {19, "Verack", "VerackMessage"},
    {20, "Version", "VersionMessage"},
    {21, "TransactionNotFound", "TransactionNotFoundMessage"},
    {22, "Reject", "RejectMessage"},
    {25, "PruningPointUtxoSetChunk", "PruningPointUtxoSetChunkMessage"},
    {26, "RequestIbdBlocks", "RequestIbdBlocksMessage"},
    {27, "UnexpectedPruningPoint", "UnexpectedPruningPointMessage"},
    {30, "IbdBlockLocator", "IbdBlockLocatorMessage"},
    {31, "IbdBlockLocatorHighestHash", "IbdBlockLocatorHighestHashMessage"},
    {33, "RequestNextPruningPointUtxoSetChunk", "RequestNextPruningPointUtxoSetChunkMessage"},
    {34, "DonePruningPointUtxoSetChunks", "DonePruningPointUtxoSetChunksMessage"},
    {35, "IbdBlockLocatorHighestHashNotFound", "IbdBlockLocatorHighestHashNotFoundMessage"},
    {36, "BlockWithTrustedData", "BlockWithTrustedDataMessage"},
    {37, "DoneBlocksWithTrustedData", "DoneBlocksWithTrustedDataMessage"},
    {40, "RequestPruningPointAndItsAnticone", "RequestPruningPointAndItsAnticoneMessage"},
    {41, "BlockHeaders", "BlockHeadersMessage"},
    {42, "RequestNextHeaders", "RequestNextHeadersMessage"},
    {43, "DoneHeaders", "DoneHeadersMessage"},
    {44, "RequestPruningPointUtxoSet", "RequestPruningPointUtxoSetMessage"},
    {45, "RequestHeaders", "RequestHeadersMessage"},
    {46, "RequestBlockLocator", "RequestBlockLocatorMessage"},
    {47, "PruningPoints", "PruningPointsMessage"},
    {48, "RequestPruningPointProof", "RequestPruningPointProofMessage"},
    {49, "PruningPointProof", "PruningPointProofMessage"},
    {1001, "GetCurrentNetworkRequest", "GetCurrentNetworkRequestMessage"},
    {1002, "GetCurrentNetworkResponse", "GetCurrentNetworkResponseMessage"},
    {1003, "SubmitBlockRequest", "SubmitBlockRequestMessage"},
    {1004, "SubmitBlockResponse", "SubmitBlockResponseMessage"},
    {1005, "GetBlockTemplateRequest", "GetBlockTemplateRequestMessage"},
    {1006, "GetBlockTemplateResponse", "GetBlockTemplateResponseMessage"},
    {1007, "NotifyBlockAddedRequest", "NotifyBlockAddedRequestMessage"},
    {1008, "NotifyBlockAddedResponse", "NotifyBlockAddedResponseMessage"},
    {1009, "BlockAddedNotification", "BlockAddedNotificationMessage"},
    {1010, "GetPeerAddressesRequest", "GetPeerAddressesRequestMessage"},
    {1011, "GetPeerAddressesResponse", "GetPeerAddressesResponseMessage"},
    {1012, "GetSelectedTipHashRequest", "GetSelectedTipHashRequestMessage"},
    {1013, "GetSelectedTipHashResponse", "GetSelectedTipHashResponseMessage"},
    {1014, "GetMempoolEntryRequest", "GetMempoolEntryRequestMessage"},
    {1015, "GetMempoolEntryResponse", "GetMempoolEntryResponseMessage"},
    {1016, "GetConnectedPeerInfoRequest", "GetConnectedPeerInfoRequestMessage"},
    {1017, "GetConnectedPeerInfoResponse", "GetConnectedPeerInfoResponseMessage"},
    {1018, "AddPeerRequest", "AddPeerRequestMessage"},
    {1019, "AddPeerResponse", "AddPeerResponseMessage"},
    {1020, "SubmitTransactionRequest", "SubmitTransactionRequestMessage"},
    {1021, "SubmitTransactionResponse", "SubmitTransactionResponseMessage"},
    {1022, "NotifyVirtualSelectedParentChainChangedRequest", "NotifyVirtualSelectedParentChainChangedRequestMessage"},
    {1023, "NotifyVirtualSelectedParentChainChangedResponse", "NotifyVirtualSelectedParentChainChangedResponseMessage"},
    {1024, "VirtualSelectedParentChainChangedNotification", "VirtualSelectedParentChainChangedNotificationMessage"},
    {1025, "GetBlockRequest", "GetBlockRequestMessage"},
    {1026, "GetBlockResponse", "GetBlockResponseMessage"},
    {1027, "GetSubnetworkRequest", "GetSubnetworkRequestMessage"},
    {1028, "GetSubnetworkResponse", "GetSubnetworkResponseMessage"},
    {1029, "GetVirtualSelectedParentChainFromBlockRequest", "GetVirtualSelectedParentChainFromBlockRequestMessage"},
    {1030, "GetVirtualSelectedParentChainFromBlockResponse", "GetVirtualSelectedParentChainFromBlockResponseMessage"},
    {1031, "GetBlocksRequest", "GetBlocksRequestMessage"},
    {1032, "GetBlocksResponse", "GetBlocksResponseMessage"},
    {1033, "GetBlockCountRequest", "GetBlockCountRequestMessage"},
    {1034, "GetBlockCountResponse", "GetBlockCountResponseMessage"},
    {1035, "GetBlockDagInfoRequest", "GetBlockDagInfoRequestMessage"},
    {1036, "GetBlockDagInfoResponse", "GetBlockDagInfoResponseMessage"},
    {1037, "ResolveFinalityConflictRequest", "ResolveFinalityConflictRequestMessage"},
    {1038, "ResolveFinalityConflictResponse", "ResolveFinalityConflictResponseMessage"},
    {1039, "NotifyFinalityConflictsRequest", "NotifyFinalityConflictsRequestMessage"},
    {1040, "NotifyFinalityConflictsResponse", "NotifyFinalityConflictsResponseMessage"},
    {1041, "FinalityConflictNotification", "FinalityConflictNotificationMessage"},
    {1042, "FinalityConflictResolvedNotification", "FinalityConflictResolvedNotificationMessage"},
    {1043, "GetMempoolEntriesRequest", "GetMempoolEntriesRequestMessage"},
    {1044, "GetMempoolEntriesResponse", "GetMempoolEntriesResponseMessage"},
    {1045, "ShutDownRequest", "ShutDownRequestMessage"},
    {1046, "ShutDownResponse", "ShutDownResponseMessage"},
    {1047, "GetHeadersRequest", "GetHeadersRequestMessage"},
    {1048, "GetHeadersResponse", "GetHeadersResponseMessage"},
    {1049, "NotifyUtxosChangedRequest", "NotifyUtxosChangedRequestMessage"},
    {1050, "NotifyUtxosChangedResponse", "NotifyUtxosChangedResponseMessage"},
    {1051, "UtxosChangedNotification", "UtxosChangedNotificationMessage"},
    {1052, "GetUtxosByAddressesRequest", "GetUtxosByAddressesRequestMessage"},
    {1053, "GetUtxosByAddressesResponse", "GetUtxosByAddressesResponseMessage"},
    {1054, "GetVirtualSelectedParentBlueScoreRequest", "GetVirtualSelectedParentBlueScoreRequestMessage"},
    {1055, "GetVirtualSelectedParentBlueScoreResponse", "GetVirtualSelectedParentBlueScoreResponseMessage"},
    {1056, "NotifyVirtualSelectedParentBlueScoreChangedRequest", "NotifyVirtualSelectedParentBlueScoreChangedRequestMessage"},
    {1057, "NotifyVirtualSelectedParentBlueScoreChangedResponse", "NotifyVirtualSelectedParentBlueScoreChangedResponseMessage"},
    {1058, "VirtualSelectedParentBlueScoreChangedNotification", "VirtualSelectedParentBlueScoreChangedNotificationMessage"},
    {1059, "BanRequest", "BanRequestMessage"},
    {1060, "BanResponse", "BanResponseMessage"},
    {1061, "UnbanRequest", "UnbanRequestMessage"},
    {1062, "UnbanResponse", "UnbanResponseMessage"},
    {1063, "GetInfoRequest", "GetInfoRequestMessage"},
    {1064, "GetInfoResponse", "GetInfoResponseMessage"},
    {1065, "StopNotifyingUtxosChangedRequest", "StopNotifyingUtxosChangedRequestMessage"},
    {1066, "StopNotifyingUtxosChangedResponse", "StopNotifyingUtxosChangedResponseMessage"},
    {1067, "NotifyPruningPointUtxoSetOverrideRequest", "NotifyPruningPointUtxoSetOverrideRequestMessage"},
    {1068, "NotifyPruningPointUtxoSetOverrideResponse", "NotifyPruningPointUtxoSetOverrideResponseMessage"},
    {1069, "PruningPointUtxoSetOverrideNotification", "PruningPointUtxoSetOverrideNotificationMessage"},
    {1070, "StopNotifyingPruningPointUtxoSetOverrideRequest", "StopNotifyingPruningPointUtxoSetOverrideRequestMessage"},
    {1071, "StopNotifyingPruningPointUtxoSetOverrideResponse", "StopNotifyingPruningPointUtxoSetOverrideResponseMessage"},
    {1072, "EstimateNetworkHashesPerSecondRequest", "EstimateNetworkHashesPerSecondRequestMessage"},
    {1073, "EstimateNetworkHashesPerSecondResponse", "EstimateNetworkHashesPerSecondResponseMessage"},
    {1074, "NotifyVirtualDaaScoreChangedRequest", "NotifyVirtualDaaScoreChangedRequestMessage"},
    {1075, "NotifyVirtualDaaScoreChangedResponse", "NotifyVirtualDaaScoreChangedResponseMessage"},
    {1076, "VirtualDaaScoreChangedNotification", "VirtualDaaScoreChangedNotificationMessage"},
    {1081, "NotifyNewBlockTemplateRequest", "NotifyNewBlockTemplateRequestMessage"},
    {1082, "NotifyNewBlockTemplateResponse", "NotifyNewBlockTemplateResponseMessage"},
    {1083, "NewBlockTemplateNotification", "NewBlockTemplateNotificationMessage"},
};

// The list is checked from both sides: the types named here must have no field, and the total of
// empty types in the schema must leave room for just one more. Giving one of them a field, or
// adding an empty type, therefore means changing the list and the counts in the test that reads
// it.
const std::vector<std::string> kFieldlessMessages = {
    "VerackMessage", "UnexpectedPruningPointMessage", "RequestNextPruningPointUtxoSetChunkMessage",
    "DonePruningPointUtxoSetChunksMessage", "IbdBlockLocatorHighestHashNotFoundMessage",
    "DoneBlocksWithTrustedDataMessage", "RequestPruningPointAndItsAnticoneMessage",
    "RequestNextHeadersMessage", "DoneHeadersMessage", "RequestPruningPointProofMessage",
    "GetCurrentNetworkRequestMessage", "NotifyBlockAddedRequestMessage",
    "GetPeerAddressesRequestMessage", "GetSelectedTipHashRequestMessage",
    "GetConnectedPeerInfoRequestMessage", "NotifyVirtualSelectedParentChainChangedRequestMessage",
    "GetBlockCountRequestMessage", "GetBlockDagInfoRequestMessage",
    "NotifyFinalityConflictsRequestMessage", "GetMempoolEntriesRequestMessage",
    "ShutDownRequestMessage", "GetVirtualSelectedParentBlueScoreRequestMessage",
    "NotifyVirtualSelectedParentBlueScoreChangedRequestMessage", "GetInfoRequestMessage",
    "NotifyPruningPointUtxoSetOverrideRequestMessage", "PruningPointUtxoSetOverrideNotificationMessage",
    "StopNotifyingPruningPointUtxoSetOverrideRequestMessage", "NotifyVirtualDaaScoreChangedRequestMessage",
    "NotifyNewBlockTemplateRequestMessage", "NewBlockTemplateNotificationMessage",
};

// The types that are no payload kind: records carried inside payloads.
const std::vector<std::string> kRecordTypes = {
    "RpcBlock", "RpcBlockHeader", "RpcBlockLevelParents", "RpcBlockVerboseData", "RpcTransaction",
    "RpcTransactionInput", "RpcTransactionInputVerboseData", "RpcOutpoint", "RpcTransactionOutput",
    "RpcScriptPublicKey", "RpcTransactionOutputVerboseData", "RpcTransactionVerboseData",
    "RpcUtxoEntry", "RpcError", "UtxosByAddressesEntry", "GetConnectedPeerInfoMessage",
    "GetPeerAddressesKnownAddressMessage", "MempoolEntry", "Hash", "TransactionId", "SubnetworkId",
    "BlockHeader", "BlockLevelParents", "TransactionInput", "TransactionOutput", "Outpoint",
    "ScriptPublicKey", "UtxoEntry", "NetAddress", "OutpointAndUtxoEntryPair",
    "PruningPointProofHeaderArray", "DaaBlock", "BlockGhostdagDataHashPair", "GhostdagData",
    "BluesAnticoneSizes",
};

// Turns a field name of the schema into the spelling of the table: get_info_request becomes
// GetInfoRequest. Underscores are dropped and the character after one is raised, as is the first.
std::string pascal_case(const std::string& snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      // The flag stays set over the skipped underscore, so several in a row act like one.
      continue;
    }
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF. Digits pass through unchanged.
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

// Reached through the envelope's descriptor, since all the types checked here are in the same file
// as it. The descriptor belongs to libprotobuf and lives as long as the program, so the pointer
// must not be freed.
const FileDescriptor* schema() { return protowire::QuarndMessage::descriptor()->file(); }

// Builds the full set of type names from the two tables and compares it with what the generated
// schema holds, so a type that is missing, extra or misspelled on either side shows up.
TEST(ProtowireSchema, TypeCountsAndNames) {
  const FileDescriptor* file = schema();
  EXPECT_EQ(file->package(), "protowire");
  // 149 types besides the envelope, none of them nested.
  ASSERT_EQ(file->message_type_count(), 150);

  // The envelope is in neither table, so it is put in by hand; the other 149 names come from the
  // loops below.
  std::set<std::string> expected{"QuarndMessage"};
  // A set, so that a type used by two payload kinds counts once: 115 rows give 114 names.
  for (const auto& row : kPayloadTable) expected.insert(row.message);
  EXPECT_EQ(expected.size(), 1u + 114u);  // IbdBlock and Block share BlockMessage
  // The second member of the result is false when the name was already there, so this also fails
  // for a record listed twice or listed as a payload type too. The 35 records bring the set to 1 +
  // 114 + 35 = 150.
  for (const auto& name : kRecordTypes) EXPECT_TRUE(expected.insert(name).second) << name;

  std::set<std::string> actual;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    // The file lists its outermost types only, so a nested one would be missed by the count and by
    // the comparison of names. This check rules that out.
    EXPECT_EQ(d->nested_type_count(), 0) << d->name();
    actual.insert(d->name());
  }
  // Comparing whole sets leaves the order of declaration out of it and reports both sides when
  // they differ.
  EXPECT_EQ(actual, expected);
}

// Checks the envelope in two passes: first its shape and the order of its fields, then each row of
// the table against the field with that number.
TEST(ProtowireSchema, EnvelopeHasTheHundredAndFifteenPayloadKinds) {
  const Descriptor* env = protowire::QuarndMessage::descriptor();
  // An ASSERT, because the lines below read the oneof at index 0, which must exist.
  ASSERT_EQ(env->oneof_decl_count(), 1);
  EXPECT_EQ(env->oneof_decl(0)->name(), "payload");
  ASSERT_EQ(kPayloadTable.size(), 115u);
  EXPECT_EQ(env->field_count(), 115);
  // The same number as the envelope's own field count, so no field stands outside the oneof. The
  // random filler relies on this shape when it picks one payload by index.
  EXPECT_EQ(env->oneof_decl(0)->field_count(), 115);

  // Field numbers start at 1, so 0 is below the first one.
  int previous = 0;
  // Strictly rising numbers also exclude a gap in the other direction: with 115 fields and 115
  // distinct table numbers, each found below, no field is left that the table does not name.
  for (int i = 0; i < env->field_count(); ++i) {
    // Declared in ascending number, which is the order of the table.
    EXPECT_GT(env->field(i)->number(), previous);
    previous = env->field(i)->number();
  }
  for (const auto& row : kPayloadTable) {
    // Looks up by number rather than by position, so a wrong number fails on its own row instead
    // of shifting all the rows after it.
    const FieldDescriptor* f = env->FindFieldByNumber(row.number);
    // The checks below read through the pointer, which is null for a number the envelope does not
    // have; the test has to stop here in that case.
    ASSERT_NE(f, nullptr) << row.number;
    // Comparing pointers is enough, because a descriptor exists once for each declared item.
    EXPECT_EQ(f->containing_oneof(), env->oneof_decl(0)) << row.kind;
    EXPECT_EQ(f->type(), FieldDescriptor::TYPE_MESSAGE) << row.kind;
    EXPECT_FALSE(f->is_repeated()) << row.kind;
    EXPECT_EQ(f->message_type()->name(), row.message) << row.kind;
    // Ties the field's name to the row: ibd_block must give IbdBlock. The type check above cannot
    // do this, since Block and IbdBlock share a type and would pass with their names swapped.
    EXPECT_EQ(pascal_case(f->name()), row.kind) << row.number;
  }
}

// An empty message is still a signal on the wire, written as a key and a zero length, so a field
// added to one of these would change what is sent.
TEST(ProtowireSchema, FieldlessMessages) {
  const FileDescriptor* file = schema();
  // Fixes the length of the list, on which the total of 31 below depends.
  ASSERT_EQ(kFieldlessMessages.size(), 30u);
  for (const auto& name : kFieldlessMessages) {
    // Searches by the plain name without the package, among the outermost types of this file. An
    // unknown name gives null, which the next line stops on.
    const Descriptor* d = file->FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->field_count(), 0) << name;
  }
  // Besides these, only the input's verbose data (a presence marker) has no field.
  int fieldless = 0;
  // Counts over the whole schema, not over the list, because an empty type that is not listed can
  // only be found this way.
  for (int i = 0; i < file->message_type_count(); ++i) {
    if (file->message_type(i)->field_count() == 0) ++fieldless;
  }
  // The 30 listed types and the one named below make 31.
  EXPECT_EQ(fieldless, 31);
  // Names the one empty type outside the list. It is a record and not a payload kind, and the
  // encoder test expects it as 22 00 inside a transaction input.
  EXPECT_EQ(file->FindMessageTypeByName("RpcTransactionInputVerboseData")->field_count(), 0);
}

// The writer handles these field types only; the schema must not grow others unnoticed.
TEST(ProtowireSchema, FieldTypesAreThoseTheWriterHandles) {
  // The same nine types that the random filler has a case for. A field of another type would fail
  // here and also reach the filler's default branch.
  const std::set<FieldDescriptor::Type> singular = {
      FieldDescriptor::TYPE_BOOL,   FieldDescriptor::TYPE_UINT32, FieldDescriptor::TYPE_UINT64,
      FieldDescriptor::TYPE_INT64,  FieldDescriptor::TYPE_ENUM,   FieldDescriptor::TYPE_DOUBLE,
      FieldDescriptor::TYPE_STRING, FieldDescriptor::TYPE_BYTES,  FieldDescriptor::TYPE_MESSAGE,
  };
  // All three are length-delimited, so each element is written with its own key and length. A
  // repeated number would be packed into one block by proto3's default rules, a form none of these
  // types has.
  const std::set<FieldDescriptor::Type> repeated = {FieldDescriptor::TYPE_STRING, FieldDescriptor::TYPE_BYTES,
                                                    FieldDescriptor::TYPE_MESSAGE};
  const FileDescriptor* file = schema();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    for (int k = 0; k < d->field_count(); ++k) {
      const FieldDescriptor* f = d->field(k);
      // The set to search depends on the field: a uint64 is accepted when singular and refused
      // when repeated. The count is 0 or 1 and serves as the condition.
      EXPECT_TRUE((f->is_repeated() ? repeated : singular).count(f->type())) << f->full_name();
      // Sub-messages and oneof members have presence by nature and are exempt. What is left is a
      // scalar marked optional, which would have to be written even at its default, while the
      // encoder's tests expect defaults to be left out. The real oneof is asked for because an
      // optional scalar sits in a synthetic one, which must not excuse it.
      EXPECT_FALSE(f->has_presence() && f->real_containing_oneof() == nullptr &&
                   f->type() != FieldDescriptor::TYPE_MESSAGE)
          << f->full_name() << ": explicit presence is not part of the wire rules";
    }
  }
}

// Pins the parts of the schema that are not messages: the one enum by number and name, and the
// streaming method by its shape.
TEST(ProtowireSchema, RejectReasonAndService) {
  const auto* e = protowire::RejectReason_descriptor();
  // Fixes the number of values, so that a fourth reason cannot be added without this test being
  // changed.
  ASSERT_EQ(e->value_count(), 3);
  EXPECT_EQ(e->FindValueByNumber(0)->name(), "None");
  EXPECT_EQ(e->FindValueByNumber(1)->name(), "BlockInvalid");
  EXPECT_EQ(e->FindValueByNumber(2)->name(), "IsInIbd");
  // Compares descriptors by pointer, so the field must use this very enum and not another with the
  // same names.
  EXPECT_EQ(protowire::SubmitBlockResponseMessage::descriptor()->FindFieldByNumber(1)->enum_type(), e);

  // An ASSERT, since the following lines take the service at index 0.
  ASSERT_EQ(schema()->service_count(), 1);
  const auto* method = schema()->service(0)->FindMethodByName("MessageStream");
  // The method is looked up by name and is null if it was renamed; the checks below would then
  // read through a null pointer.
  ASSERT_NE(method, nullptr);
  EXPECT_EQ(schema()->service(0)->full_name(), "protowire.RPC");
  // Both sides must be streams. If either became a single message, the generated call would have
  // another shape and the method another way of being used on the wire.
  EXPECT_TRUE(method->client_streaming());
  EXPECT_TRUE(method->server_streaming());
  // Requests and answers travel in the same envelope type, so the payload kind alone tells them
  // apart.
  EXPECT_EQ(method->input_type(), protowire::QuarndMessage::descriptor());
  EXPECT_EQ(method->output_type(), protowire::QuarndMessage::descriptor());
}

}  // namespace
