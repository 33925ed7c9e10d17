#pragma once
// Writer for the node's protobuf messages, driven by the generated descriptors.
// libprotobuf's own serializer writes a -0.0 double and re-emits unknown fields, both of
// which the node protocol rules out, so the wire form is produced here instead.
//
// Rules: fields in ascending number; a singular scalar at its default is left out (a double
// that compares equal to 0.0, so -0.0 too; NaN is written); a present sub-message is written
// even when empty (key, 0x00); every element of a repeated field is written, empty ones too;
// negative int32, int64 and enum values take ten bytes (no zigzag); a set oneof member is
// written even when it holds its default; unknown fields are never written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}
namespace protowire {
class RpcBlock;
class RpcBlockHeader;
}

namespace brenlow {

// Bytes of the base-128 varint of `value` (1 to 10).
constexpr std::size_t varint_length(std::uint64_t value) noexcept {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void append_varint(std::string& out, std::uint64_t value);

// Length of the message's body: exactly what append_message writes.
std::size_t encoded_length(const google::protobuf::Message& message);

// Appends the message's body (its fields; no key or length of its own). For the envelope
// this is the whole wire form: the payload's key, length and body, or nothing.
void append_message(std::string& out, const google::protobuf::Message& message);

std::string encode_message(const google::protobuf::Message& message);

// The fields of `block` after its header (transactions, verbose data), written as they are
// within the block: what follows the header in every SubmitBlockRequest for that block.
std::string encode_block_body(const protowire::RpcBlock& block);

// The envelope of a SubmitBlockRequest for the block of `header` (null: no header) and `body`
// (from encode_block_body): the same bytes as encode_message of an envelope holding that
// block whole, written without the block's records, so a block of millions of them is never
// decoded again or walked per submission.
std::string encode_submit_block_request(const protowire::RpcBlockHeader* header, std::string_view body,
                                        bool allow_non_daa_blocks);

}  // namespace brenlow
