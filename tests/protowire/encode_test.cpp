// The writer against the byte vectors of the node protocol, and against libprotobuf's own
// serializer (a test oracle only) on randomly filled messages of every type.
#include "protowire/encode.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "protowire.pb.h"

namespace brenlow {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using protowire::QuarndMessage;

// The blank goes in front of each byte except the first, so an empty encoding gives an empty text
// and can be compared with a row that expects no bytes. The loop variable is unsigned because a
// plain char may be negative from 0x80 on, and the shift would then index before the digit table.
// The byte 0xba gives the indices 11 and 10, so "ba".
std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// The rows hold different message types in one array, so each carries a maker that returns the
// common base Message instead of a message of its own.
struct Case {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  const char* hex;  // bytes separated by blanks
};

// T has to be named at the call, since it cannot be deduced from a generic lambda passed as a
// std::function.
template <typename T>
std::function<std::unique_ptr<Message>()> msg(std::function<void(T&)> fill) {
  // The closure holds its own copy of fill, because it runs in the test loop, long after the
  // parameter is gone. It returns a unique_ptr to T, which std::function converts to one to
  // Message.
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return m;
  };
}
// Fixes the type to the envelope, so that a row's auto& parameter is a QuarndMessage and the
// expected bytes start with the payload's key and length.
std::function<std::unique_ptr<Message>()> env(std::function<void(QuarndMessage&)> fill) {
  return msg<QuarndMessage>(std::move(fill));
}

// A key is the field number times 8 plus the wire type, written as a varint. GetInfoRequest has
// number 1063 and wire type 2, so 1063 * 8 + 2 = 8506: the low seven bits 0x3a get the
// continuation bit and become ba, the remaining 66 is 42 in hex. The 00 after it is the length of
// the empty payload, which is written because the payload is present.
TEST(ProtowireEncode, ByteVectors) {
  const Case cases[] = {
      // Envelope and field-less messages.
      {"envelope without payload", env([](auto&) {}), ""},
      {"GetInfoRequest", env([](auto& e) { e.mutable_get_info_request(); }), "ba 42 00"},
      {"NotifyNewBlockTemplateRequest", env([](auto& e) { e.mutable_notify_new_block_template_request(); }),
       "ca 43 00"},
      {"Verack", env([](auto& e) { e.mutable_verack(); }), "9a 01 00"},
      {"GetBlockTemplateRequest key", env([](auto& e) { e.mutable_get_block_template_request(); }), "ea 3e 00"},
      {"SubmitBlockRequest key", env([](auto& e) { e.mutable_submit_block_request(); }), "da 3e 00"},
      {"UtxosChangedNotification key", env([](auto& e) { e.mutable_utxos_changed_notification(); }),
       "da 41 00"},
      {"BlockWithTrustedData key", env([](auto& e) { e.mutable_block_with_trusted_data(); }), "a2 02 00"},
      {"RequestPruningPointUtxoSet key", env([](auto& e) { e.mutable_request_pruning_point_utxo_set(); }),
       "e2 02 00"},
      {"PruningPoints key", env([](auto& e) { e.mutable_pruning_points(); }), "fa 02 00"},
      {"PruningPointProof key", env([](auto& e) { e.mutable_pruning_point_proof(); }), "8a 03 00"},

      // RPC block records.
      {"block with a default header", msg<protowire::RpcBlock>([](auto& b) { b.mutable_header(); }), "0a 00"},
      {"header: parents before blue_score before pruning_point",
       msg<protowire::RpcBlockHeader>([](auto& h) {
         // The setters run out of order, but the bytes must follow the field numbers: 1 (08), 6
         // (30), 12 (62), 13 (68), 14 (72). The timestamp -1 is sign-extended to 64 bits, hence
         // ten varint bytes.
         h.set_version(1);
         h.set_pruning_point("p");
         h.set_blue_score(3);
         h.add_parents()->add_parent_hashes("ab");
         h.set_timestamp(-1);
       }),
       "08 01 30 ff ff ff ff ff ff ff ff ff 01 62 04 0a 02 61 62 68 03 72 01 70"},
      {"empty parent level and empty hash text",
       msg<protowire::RpcBlockHeader>([](auto& h) {
         // Elements of a repeated field are written even when empty, unlike a singular string at
         // its default. The first level is 62 00; the second holds one empty text, 0a 00, and so
         // has length 2.
         h.add_parents();
         h.add_parents()->add_parent_hashes("");
       }),
       "62 00 62 02 0a 00"},
      {"header timestamp -1", msg<protowire::RpcBlockHeader>([](auto& h) { h.set_timestamp(-1); }),
       "30 ff ff ff ff ff ff ff ff ff 01"},
      {"verbose data bools", msg<protowire::RpcBlockVerboseData>([](auto& v) {
         // Field 15 is the last whose key fits one byte: 15 * 8 = 120 is 78, while 20 * 8 = 160
         // needs a0 01.
         v.set_is_chain_block(true);
         v.set_is_header_only(true);
       }),
       "78 01 a0 01 01"},
      {"verbose data two-byte keys", msg<protowire::RpcBlockVerboseData>([](auto& v) {
         // Fields 16 to 20 in a row, with varint and length-delimited keys mixed: 16 * 8 = 128 is
         // 80 01, and 17 * 8 + 2 = 138 is 8a 01.
         v.set_blue_score(1);
         v.add_children_hashes("");
         v.add_merge_set_blues_hashes("");
         v.add_merge_set_reds_hashes("");
         v.set_is_chain_block(true);
       }),
       "80 01 01 8a 01 00 92 01 00 9a 01 00 a0 01 01"},
      {"difficulty 0.0", msg<protowire::RpcBlockVerboseData>([](auto& v) { v.set_difficulty(0.0); }), ""},
      {"difficulty -0.0", msg<protowire::RpcBlockVerboseData>([](auto& v) { v.set_difficulty(-0.0); }), ""},
      {"difficulty 1.5", msg<protowire::RpcBlockVerboseData>([](auto& v) { v.set_difficulty(1.5); }),
       "59 00 00 00 00 00 00 f8 3f"},
      {"input verbose data between sequence and sig_op_count",
       msg<protowire::RpcTransactionInput>([](auto& i) {
         // The verbose data has no fields, so its presence is all it can say: it must appear as 22
         // 00 between field 3 (18) and field 5 (28).
         i.set_sig_op_count(1);
         i.mutable_verbose_data();
         i.set_sequence(2);
       }),
       "18 02 22 00 28 01"},
      {"error with empty message", msg<protowire::GetInfoResponseMessage>([](auto& r) { r.mutable_error(); }),
       "c2 3e 00"},

      // Mining messages.
      {"submitted block: only field 2",
       env([](auto& e) {
         // The lengths nest from the inside out: the nonce takes 2 bytes, the header with its key
         // and length 4, the block with its own 6. That 6 is the payload length after da 3e.
         auto* s = e.mutable_submit_block_request();
         s->mutable_block()->mutable_header()->set_nonce(5);
         // False is the default of a field without presence, so setting it must add no byte.
         s->set_allow_non_daa_blocks(false);
       }),
       "da 3e 06 12 04 0a 02 40 05"},
      {"template response: is_synced, then block",
       msg<protowire::GetBlockTemplateResponseMessage>([](auto& r) {
         r.mutable_block()->mutable_header()->set_version(1);
         r.set_is_synced(true);
       }),
       "10 01 1a 04 0a 02 08 01"},
      {"blocks response: block first",
       msg<protowire::GetBlocksResponseMessage>([](auto& r) {
         // Field 3 (1a) comes before field 4 (22) although the hashes were added first; within
         // field 4 the order of adding is kept.
         r.add_block_hashes(std::string("a"));
         r.add_block_hashes(std::string("b"));
         r.add_blocks();
       }),
       "1a 00 22 01 61 22 01 62"},
      {"reject_reason 7", msg<protowire::SubmitBlockResponseMessage>([](auto& r) {
         // The schema names the values 0 to 2 only. A number outside them must still be written as
         // it stands, not dropped or replaced.
         r.set_reject_reason(static_cast<protowire::RejectReason>(7));
       }),
       "08 07"},
      {"reject_reason -1", msg<protowire::SubmitBlockResponseMessage>([](auto& r) {
         // A negative enum value is sign-extended to 64 bits like an int64, so it takes ten bytes
         // rather than the five of a 32-bit varint.
         r.set_reject_reason(static_cast<protowire::RejectReason>(-1));
       }),
       "08 ff ff ff ff ff ff ff ff ff 01"},

      // Notification, chain and UTXO messages.
      {"chain changed: removed then added",
       msg<protowire::VirtualSelectedParentChainChangedNotificationMessage>([](auto& n) {
         // The two lists are filled in turns but written one after the other: removed is field 1,
         // then added, field 3, with b still ahead of c.
         n.add_added_chain_block_hashes(std::string("b"));
         n.add_removed_chain_block_hashes(std::string("a"));
         n.add_added_chain_block_hashes(std::string("c"));
       }),
       "0a 01 61 1a 01 62 1a 01 63"},
      {"blue score 0", msg<protowire::GetVirtualSelectedParentBlueScoreResponseMessage>([](auto&) {}), ""},
      {"blue score 1",
       msg<protowire::GetVirtualSelectedParentBlueScoreResponseMessage>([](auto& r) { r.set_blue_score(1); }),
       "08 01"},
      {"utxos changed: added before removed",
       msg<protowire::UtxosChangedNotificationMessage>([](auto& n) {
         n.add_removed()->set_address("r");
         n.add_added();
       }),
       "0a 00 12 03 0a 01 72"},
      {"utxos request: two addresses",
       msg<protowire::GetUtxosByAddressesRequestMessage>([](auto& r) {
         r.add_addresses(std::string("ab"));
         r.add_addresses(std::string("c"));
       }),
       "0a 02 61 62 0a 01 63"},
      {"utxos request: no addresses", msg<protowire::GetUtxosByAddressesRequestMessage>([](auto&) {}), ""},

      // Node query and peer messages.
      {"GetBlockCountResponse", env([](auto& e) {
         auto* r = e.mutable_get_block_count_response();
         r->set_block_count(1);
         r->set_header_count(2);
       }),
       "d2 40 04 08 01 10 02"},
      {"ShutDownResponse without error", env([](auto& e) { e.mutable_shut_down_response(); }), "b2 41 00"},
      {"AddPeerResponse with empty error", env([](auto& e) { e.mutable_add_peer_response()->mutable_error(); }),
       "da 3f 03 c2 3e 00"},
      {"AddPeerRequest is_permanent", env([](auto& e) {
         e.mutable_add_peer_request()->set_is_permanent(true);
       }),
       "d2 3f 02 10 01"},
      {"EstimateNetworkHashesPerSecondRequest", env([](auto& e) {
         e.mutable_estimate_network_hashes_per_second_request()->set_window_size(7);
       }),
       "82 43 02 08 07"},
      {"peer info time_offset -1", env([](auto& e) {
         // The varint of -1 takes ten bytes, and its key 38 makes the element 11 long (0b). With
         // the element's own key and length the payload is 13 (0d).
         e.mutable_get_connected_peer_info_response()->add_infos()->set_time_offset(-1);
       }),
       "ca 3f 0d 0a 0b 38 ff ff ff ff ff ff ff ff ff 01"},
      {"dag info difficulty 1.0", env([](auto& e) {
         // A double is eight bytes, lowest first, so 1.0 ends in f0 3f. With the key 29 (5 * 8 +
         // 1) the payload length is 9.
         e.mutable_get_block_dag_info_response()->set_difficulty(1.0);
       }),
       "e2 40 09 29 00 00 00 00 00 00 f0 3f"},
      {"dag info difficulty -0.0", env([](auto& e) {
         // Negative zero compares equal to zero and is left out here, so only the empty payload
         // remains.
         e.mutable_get_block_dag_info_response()->set_difficulty(-0.0);
       }),
       "e2 40 00"},
      {"dag info difficulty NaN", env([](auto& e) {
         // NaN compares unequal to everything, zero included, so it counts as a set value and its
         // eight bytes are written.
         e.mutable_get_block_dag_info_response()->set_difficulty(std::numeric_limits<double>::quiet_NaN());
       }),
       "e2 40 09 29 00 00 00 00 00 00 f8 7f"},
      {"mempool entry fee 5", env([](auto& e) {
         e.mutable_get_mempool_entry_response()->mutable_entry()->set_fee(5);
       }),
       "ba 3f 04 0a 02 08 05"},
      {"mempool entry at defaults", env([](auto& e) { e.mutable_get_mempool_entry_response()->mutable_entry(); }),
       "ba 3f 02 0a 00"},
      {"mempool response empty", env([](auto& e) { e.mutable_get_mempool_entry_response(); }), "ba 3f 00"},
      {"one banned address", env([](auto& e) {
         e.mutable_get_peer_addresses_response()->add_banned_addresses();
       }),
       "9a 3f 02 12 00"},
      {"one empty header text", msg<protowire::GetHeadersResponseMessage>([](auto& r) { r.add_headers(""); }),
       "0a 00"},

      // Peer-to-peer blocks, transactions and headers.
      {"InvRelayBlock hash 1 2 3", env([](auto& e) {
         // Three nested lengths: 3 for the bytes, 5 for the Hash around them, 7 for the payload.
         e.mutable_inv_relay_block()->mutable_hash()->set_bytes(std::string("\x01\x02\x03", 3));
       }),
       "72 07 0a 05 0a 03 01 02 03"},
      {"InvRelayBlock hash absent", env([](auto& e) { e.mutable_inv_relay_block(); }), "72 00"},
      {"InvRelayBlock hash empty", env([](auto& e) { e.mutable_inv_relay_block()->mutable_hash(); }),
       "72 02 0a 00"},
      {"BlockHeaders one header", env([](auto& e) {
         e.mutable_block_headers()->add_block_headers()->set_version(1);
       }),
       "ca 02 04 0a 02 08 01"},
      {"BlockHeader order", msg<protowire::BlockHeader>([](auto& h) {
         // Same field order as the RPC header above, but a hash here is a message holding bytes,
         // not a text. That adds one level: 0a 01 07 inside 0a 03 inside 62 05.
         h.set_version(1);
         h.add_parents()->add_parent_hashes()->set_bytes("\x07");
         h.set_blue_score(3);
         h.mutable_pruning_point()->set_bytes("\x09");
       }),
       "08 01 62 05 0a 03 0a 01 07 68 03 72 03 0a 01 09"},
      {"Block", env([](auto& e) { e.mutable_block()->mutable_header()->set_version(1); }), "12 04 0a 02 08 01"},
      {"IbdBlock", env([](auto& e) { e.mutable_ibd_block()->mutable_header()->set_version(1); }),
       "6a 04 0a 02 08 01"},
      {"Transaction", env([](auto& e) {
         auto* t = e.mutable_transaction();
         t->set_version(1);
         t->set_payload("\xff");
         t->set_mass(2);
       }),
       "1a 07 08 01 42 01 ff 48 02"},
      {"BlockHeader timestamp -1", msg<protowire::BlockHeader>([](auto& h) { h.set_timestamp(-1); }),
       "30 ff ff ff ff ff ff ff ff ff 01"},
      {"TransactionOutput", msg<protowire::TransactionOutput>([](auto& o) {
         o.set_value(5);
         o.mutable_script_public_key()->set_script("\xac");
       }),
       "08 05 12 03 0a 01 ac"},
      {"RequestBlockLocator limit 5", env([](auto& e) { e.mutable_request_block_locator()->set_limit(5); }),
       "f2 02 02 10 05"},
      {"UtxoEntry coinbase", msg<protowire::UtxoEntry>([](auto& u) { u.set_is_coinbase(true); }), "20 01"},
      {"UtxoEntry not coinbase", msg<protowire::UtxoEntry>([](auto& u) { u.set_is_coinbase(false); }), ""},
      {"RequestTransactions no ids", env([](auto& e) { e.mutable_request_transactions(); }), "62 00"},

      // Handshake, addresses, IBD and pruning point.
      {"Ping 0", env([](auto& e) { e.mutable_ping(); }), "82 01 00"},
      {"Ping 1", env([](auto& e) { e.mutable_ping()->set_nonce(1); }), "82 01 02 08 01"},
      {"Pong 1", env([](auto& e) { e.mutable_pong()->set_nonce(1); }), "8a 01 02 08 01"},
      {"highest hash absent", env([](auto& e) { e.mutable_ibd_block_locator_highest_hash(); }), "fa 01 00"},
      {"highest hash empty", env([](auto& e) {
         // Calling the mutable accessor is enough to make the hash present. It adds 0a 00, where
         // the row above, without the call, has an empty payload.
         e.mutable_ibd_block_locator_highest_hash()->mutable_highest_hash();
       }),
       "fa 01 02 0a 00"},
      {"Version timestamp -1", msg<protowire::VersionMessage>([](auto& v) { v.set_timestamp(-1); }),
       "18 ff ff ff ff ff ff ff ff ff 01"},
      {"Version address and subnetwork", msg<protowire::VersionMessage>([](auto& v) {
         v.mutable_subnetwork_id();
         v.mutable_address();
       }),
       "22 00 4a 00"},
      {"DaaBlock ghostdag_data before block", msg<protowire::DaaBlock>([](auto& d) {
         d.mutable_block();
         d.mutable_ghostdag_data();
       }),
       "12 00 1a 00"},
      {"Addresses one element", msg<protowire::AddressesMessage>([](auto& a) { a.add_address_list(); }),
       "0a 00"},
      {"RequestAddresses", env([](auto& e) { e.mutable_request_addresses()->set_include_all_subnetworks(true); }),
       "32 02 08 01"},
      {"Addresses empty list", env([](auto& e) { e.mutable_addresses(); }), "0a 00"},
  };
  // All three entry points run on the same message, so the length function and the appending form
  // cannot drift away from encode_message.
  for (const auto& c : cases) {
    const auto m = c.make();
    const std::string bytes = encode_message(*m);
    EXPECT_EQ(to_hex(bytes), c.hex) << c.name;
    EXPECT_EQ(encoded_length(*m), bytes.size()) << c.name;
    // The string starts non-empty to show that append_message keeps what is there and adds behind
    // it, instead of overwriting.
    std::string appended = "xy";
    append_message(appended, *m);
    EXPECT_EQ(appended, "xy" + bytes) << c.name;
  }
}

// The values sit on both sides of the steps in length. A byte carries seven bits, so 127 takes one
// and 128 takes two. Nine bytes carry 63 bits, which is why 2^63 - 1 takes nine and 2^63 takes
// ten.
TEST(ProtowireEncode, VarintLengths) {
  struct Row {
    std::uint64_t value;
    const char* hex;
  };
  const Row rows[] = {
      {0, "00"}, {1, "01"}, {127, "7f"}, {128, "80 01"}, {16383, "ff 7f"}, {16384, "80 80 01"},
      {(1ull << 63) - 1, "ff ff ff ff ff ff ff ff 7f"}, {1ull << 63, "80 80 80 80 80 80 80 80 80 01"},
      {~0ull, "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& r : rows) {
    std::string out;
    append_varint(out, r.value);
    EXPECT_EQ(to_hex(out), r.hex) << r.value;
    EXPECT_EQ(varint_length(r.value), out.size()) << r.value;
  }
}

// ---------------------------------------------------------------------------
// Differential test against libprotobuf's serializer.
// ---------------------------------------------------------------------------

class RandomFiller {
 public:
  // The fixed seed repeats the same messages on each run with the same standard library, so a
  // failure can be reproduced from the type and round it prints.
  explicit RandomFiller(std::uint64_t seed) : rng_(seed) {}

  // Works through descriptors and reflection, so a new field of a known type is covered without a
  // change here. The depth counts from 0 at the outermost message and ends the recursion, which
  // types that contain each other would otherwise keep going.
  void fill(Message& m, int depth) {
    const Descriptor* d = m.GetDescriptor();
    const auto* r = m.GetReflection();
    if (d->oneof_decl_count() > 0) {
      // The envelope: one payload kind, or none.
      const auto* oneof = d->oneof_decl(0);
      // Both ends are included, so one value more than there are fields can come up. With 115
      // kinds, 0 to 114 choose a payload and 115 leaves the envelope empty.
      const int pick = pick_int(0, oneof->field_count());
      if (pick < oneof->field_count()) fill(*r->MutableMessage(&m, oneof->field(pick)), depth + 1);
    }
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Setting a member here would clear the payload chosen above, because a oneof holds one
      // member at a time.
      if (f->real_containing_oneof() != nullptr) continue;
      if (chance(0.3)) continue;  // left at its default
      if (f->is_repeated()) {
        // At the depth limit the list stays empty, for texts as well as messages; above it there
        // are 0 to 3 elements.
        const int n = pick_int(0, depth < kMaxDepth ? 3 : 0);
        for (int k = 0; k < n; ++k) {
          if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
            Message* sub = r->AddMessage(&m, f);
            if (!chance(0.2)) fill(*sub, depth + 1);  // empty elements too
          } else {
            // Whatever is repeated and not a message lands here, which holds only while the schema
            // repeats nothing but messages, strings and bytes. The schema test checks that.
            r->AddString(&m, f, random_text(f->type() == FieldDescriptor::TYPE_BYTES));
          }
        }
        continue;
      }
      switch (f->type()) {
        case FieldDescriptor::TYPE_MESSAGE:
          if (depth < kMaxDepth) {
            Message* sub = r->MutableMessage(&m, f);
            if (!chance(0.2)) fill(*sub, depth + 1);  // present but empty too
          }
          break;
        case FieldDescriptor::TYPE_STRING: r->SetString(&m, f, random_text(false)); break;
        case FieldDescriptor::TYPE_BYTES: r->SetString(&m, f, random_text(true)); break;
        case FieldDescriptor::TYPE_BOOL: r->SetBool(&m, f, chance(0.5)); break;
        // The cast keeps the low 32 bits, so ~0 becomes the largest uint32.
        case FieldDescriptor::TYPE_UINT32: r->SetUInt32(&m, f, static_cast<std::uint32_t>(random_bits())); break;
        case FieldDescriptor::TYPE_UINT64: r->SetUInt64(&m, f, random_bits()); break;
        case FieldDescriptor::TYPE_INT64: r->SetInt64(&m, f, static_cast<std::int64_t>(random_bits())); break;
        // The range goes past the declared 0 to 2 on both sides, so unknown and negative numbers
        // are compared as well.
        case FieldDescriptor::TYPE_ENUM: r->SetEnumValue(&m, f, pick_int(-3, 8)); break;
        case FieldDescriptor::TYPE_DOUBLE: r->SetDouble(&m, f, random_double()); break;
        default: ADD_FAILURE() << "type outside the schema: " << f->full_name(); break;
      }
    }
  }

 private:
  static constexpr int kMaxDepth = 5;

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  int pick_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Small, large and sign-bit values, zero included.
  std::uint64_t random_bits() {
    // The four cases are equally likely. The second crosses the step from one to two varint bytes
    // at 128, and the last shifts by 0 to 63 bits and so reaches every varint length.
    switch (pick_int(0, 3)) {
      case 0: return static_cast<std::uint64_t>(pick_int(0, 2));
      case 1: return static_cast<std::uint64_t>(pick_int(0, 300));
      case 2: return ~static_cast<std::uint64_t>(pick_int(0, 2));  // -1, -2, -3 when signed
      default: return rng_() >> pick_int(0, 63);
    }
  }

  double random_double() {
    switch (pick_int(0, 4)) {
      case 0: return 0.0;
      case 1: return std::numeric_limits<double>::quiet_NaN();
      case 2: return pick_int(0, 1) ? std::numeric_limits<double>::infinity() : -1.5;
      default: {
        double v = std::uniform_real_distribution<double>(-1e20, 1e20)(rng_);
        // The comparison is true for both zeros, so a -0.0 drawn here would become 1.0 too.
        // Without this the two serializers could differ by design.
        return v == 0.0 ? 1.0 : v;  // never -0.0: libprotobuf writes it, the node protocol does not
      }
    }
  }

  std::string random_text(bool binary) {
    // One text in four is empty. The others reach 200 bytes, past 127, where the length prefix
    // grows to two bytes.
    std::string s(static_cast<std::size_t>(pick_int(0, 3) == 0 ? 0 : pick_int(1, 200)), '\0');
    // Bytes fields take any value, NUL included. String fields must hold valid UTF-8, so their
    // characters stay within printable ASCII.
    for (auto& c : s) c = static_cast<char>(binary ? pick_int(0, 255) : pick_int(0x20, 0x7e));
    return s;
  }

  // All draws share this one state, so adding or removing a draw anywhere changes every message
  // that follows.
  std::mt19937_64 rng_;
};

std::string oracle_bytes(const Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  // An EXPECT rather than an ASSERT, because an ASSERT returns without a value and cannot be used
  // in a function that returns a string.
  EXPECT_TRUE(m.SerializeToCodedStream(&coded));
  // The coded stream takes its buffer by growing the string beyond what is written. Trim gives the
  // unused end back, and must run before the return or out could carry surplus bytes.
  coded.Trim();
  return out;
}

TEST(ProtowireEncode, MatchesLibprotobufOnRandomMessagesOfEveryType) {
  const auto* file = QuarndMessage::descriptor()->file();
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  RandomFiller filler(20240611);
  int compared = 0;
  for (int t = 0; t < file->message_type_count(); ++t) {
    const Descriptor* d = file->message_type(t);
    for (int round = 0; round < 40; ++round) {
      // The prototype belongs to the factory; New makes a separate message that the caller owns,
      // hence the unique_ptr.
      std::unique_ptr<Message> m(factory->GetPrototype(d)->New());
      filler.fill(*m, 0);
      const std::string ours = encode_message(*m);
      const std::string theirs = oracle_bytes(*m);
      // An ASSERT, so the test stops at the first difference and names the type and round that
      // lead to it.
      ASSERT_EQ(to_hex(ours), to_hex(theirs)) << d->name() << " round " << round;
      ASSERT_EQ(encoded_length(*m), ours.size()) << d->name();
      ++compared;
    }
  }
  // Guards against a loop that compares little or nothing: 150 message types with 40 rounds each
  // make 6000.
  EXPECT_EQ(compared, 150 * 40);
}

// A found block is written from its own header and the body the template's block was written
// to once: the bytes must be those of the request holding a copy of the block with that header.
std::string copied_submission(const protowire::RpcBlock& block, const protowire::RpcBlockHeader* header,
                              bool allow_non_daa_blocks) {
  // The slow reference way: it copies the whole block into a request and encodes the envelope in
  // one piece.
  QuarndMessage envelope;
  auto* request = envelope.mutable_submit_block_request();
  *request->mutable_block() = block;
  if (header != nullptr) {
    *request->mutable_block()->mutable_header() = *header;
  } else {
    // A null header means no header at all, so the one copied along with the block has to go.
    request->mutable_block()->clear_header();
  }
  request->set_allow_non_daa_blocks(allow_non_daa_blocks);
  return encode_message(envelope);
}

TEST(ProtowireEncode, SubmitBlockRequestFromASharedBlockMatchesACopy) {
  using protowire::RpcBlock;
  using protowire::RpcBlockHeader;
  auto nonce_only = [](std::uint64_t nonce) {
    RpcBlockHeader h;
    h.set_nonce(nonce);
    return h;
  };
  RpcBlock full;  // a header the found one replaces, transactions of every shape, verbose data
  full.mutable_header()->set_version(1);
  full.mutable_header()->add_parents()->add_parent_hashes("aa");
  full.mutable_header()->set_timestamp(-5);
  full.mutable_header()->set_nonce(99);
  full.add_transactions();
  // The length is given because the text starts with a NUL, at which a plain literal would end.
  full.add_transactions()->set_payload(std::string("\0\xff", 2));
  full.add_transactions()->mutable_verbose_data();
  full.mutable_verbose_data()->set_difficulty(-0.0);
  full.mutable_verbose_data()->set_hash("h");
  RpcBlock many;
  // Each empty transaction takes two bytes, 12 00, so the body is 200000 bytes and the enclosing
  // lengths need three varint bytes.
  for (int i = 0; i < 100000; ++i) many.add_transactions();
  RpcBlock unknown;  // fields the schema does not declare, kept by libprotobuf's parser
  // The bytes are a header holding field 20, then field 4 of the block, an empty transaction, and
  // a transaction holding field 7. The length 13 is needed because of the NUL in the middle.
  ASSERT_TRUE(unknown.ParseFromString(std::string("\x0a\x03\xa0\x01\x05\x20\x07\x12\x00\x12\x02\x38\x01", 13)));
  ASSERT_EQ(unknown.transactions_size(), 2);
  RpcBlockHeader found_full = full.header();
  // A zero nonce is a default and is not written, so this header must come out without field 8
  // while the block's own still has 99.
  found_full.set_nonce(0);

  struct Row {
    const char* name;
    const RpcBlock* block;
    std::optional<RpcBlockHeader> header;
  };
  const RpcBlock empty;
  const Row rows[] = {
      {"no header fields but a zero nonce", &empty, nonce_only(0)},
      {"only the nonce, the largest", &empty, nonce_only(~0ull)},
      {"a block with a header of its own", &full, nonce_only(1)},
      {"the block's header with the nonce zeroed", &full, found_full},
      {"no header at all", &full, std::nullopt},
      {"many empty transactions", &many, nonce_only(1ull << 63)},
      {"unknown fields in the block", &unknown, nonce_only(300)},
  };
  for (const auto& row : rows) {
    for (bool allow : {false, true}) {
      // An empty optional becomes the null pointer that stands for "no header" on both sides of
      // the comparison.
      const RpcBlockHeader* header = row.header ? &*row.header : nullptr;
      EXPECT_EQ(to_hex(encode_submit_block_request(header, encode_block_body(*row.block), allow)),
                to_hex(copied_submission(*row.block, header, allow)))
          << row.name << ", allow " << allow;
    }
  }

  RandomFiller filler(7);
  for (int round = 0; round < 300; ++round) {
    RpcBlock block;
    RpcBlockHeader header;
    // The block may get a header of its own here. It must not show in the result, since the
    // separate header takes its place.
    filler.fill(block, 0);
    filler.fill(header, 0);
    const bool allow = round % 2 == 0;
    ASSERT_EQ(to_hex(encode_submit_block_request(&header, encode_block_body(block), allow)),
              to_hex(copied_submission(block, &header, allow)))
        << "round " << round;
  }
}

// The two requests the node client writes, byte for byte from the node's field tables: a
// field on another number or wire type would reach the node as a different or unknown field.
TEST(ProtowireEncode, TemplateAndSubmitRequestsAsTheNodeReadsThem) {
  QuarndMessage template_request;
  template_request.mutable_get_block_template_request()->set_pay_address("quarn:qz");
  template_request.mutable_get_block_template_request()->set_extra_data("3.0.0");
  EXPECT_EQ(to_hex(encode_message(template_request)),
            "ea 3e 11 "                              // payload 1005, 17 bytes
            "0a 08 71 75 61 72 6e 3a 71 7a "         // 1 pay_address "quarn:qz"
            "12 05 33 2e 30 2e 30");                 // 2 extra_data "3.0.0"

  protowire::RpcBlockHeader header;  // every field set, each to a value of its own
  header.set_version(1);
  header.set_hash_merkle_root("a");
  header.set_accepted_id_merkle_root("b");
  header.set_utxo_commitment("c");
  header.set_timestamp(-2);
  header.set_bits(3);
  header.set_nonce(0x8000000000000005);
  header.set_daa_score(6);
  header.set_blue_work("d");
  header.add_parents()->add_parent_hashes("e");
  header.set_blue_score(7);
  header.set_pruning_point("f");
  protowire::RpcBlock rest;
  rest.add_transactions()->set_version(1);
  rest.mutable_verbose_data()->set_hash("h");
  const std::string block =
      "0a 32 "                                  // 1 header, 50 bytes
      "08 01 1a 01 61 22 01 62 2a 01 63 "       // 1 version, 3, 4, 5 the three roots
      "30 fe ff ff ff ff ff ff ff ff 01 "       // 6 timestamp -2, two's complement
      "38 03 "                                  // 7 bits
      "40 85 80 80 80 80 80 80 80 80 01 "       // 8 nonce 2^63 + 5
      "48 06 52 01 64 "                         // 9 daa_score, 10 blue_work
      "62 03 0a 01 65 "                         // 12 one parent level holding "e"
      "68 07 72 01 66 "                         // 13 blue_score, 14 pruning_point
      "12 02 08 01 "                            // 2 one transaction of version 1
      "1a 03 0a 01 68";                         // 3 verbose data, hash "h"
  const std::string body = encode_block_body(rest);
  EXPECT_EQ(to_hex(encode_submit_block_request(&header, body, false)), "da 3e 3f 12 3d " + block)
      << "payload 1003 holding only field 2, the block";
  EXPECT_EQ(to_hex(encode_submit_block_request(&header, body, true)), "da 3e 41 12 3d " + block + " 18 01")
      << "allow_non_daa_blocks is field 3";
}

// libprotobuf re-emits fields it did not know when parsing; the writer never does.
TEST(ProtowireEncode, UnknownFieldsAreNotWritten) {
  // The input is field 1 with value 1 and field 2 with value 5; only the first pair may come back.
  protowire::PingMessage ping;
  ASSERT_TRUE(ping.ParseFromString(std::string("\x08\x01\x10\x05", 4)));  // field 2 is not declared
  EXPECT_EQ(to_hex(encode_message(ping)), "08 01");
}

}  // namespace
}  // namespace brenlow
