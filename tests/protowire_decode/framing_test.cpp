// Envelopes on the gRPC stream: the 5-byte prefix, the receive limit and the statuses that
// a failed message turns into.
#include <gtest/gtest.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <string>
#include <vector>

#include "protowire/envelope_decode.h"
#include "protowire/framing.h"
#include "protowire_decode/hex.h"

namespace brenlow {
namespace {

using test::hex_bytes;

// The span borrows the string's buffer, so the string must outlive it. The temporaries passed in
// below live until the end of the full expression, which covers the whole decode call.
std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An envelope of exactly `size` bytes (size >= 6) that decodes to no payload: one
// undeclared length-delimited field 4 with a four-byte length.
std::string skipped_field_of_size(std::size_t size) {
  // Five bytes go to the one-byte key and the four length bytes. The subtraction is unsigned, so a
  // size below 5 would wrap to a huge body.
  const std::size_t body = size - 5;
  // 0x22 is (4 << 3) | 2: field number 4 with the length-delimited wire type.
  std::string out = "\x22";
  // The length is a varint, lowest seven bits first, with 0x80 marking that more follows. The
  // width is fixed at four bytes even where fewer would do, which keeps the overhead constant. For
  // size 4194304 the body is 4194299 and the bytes are FB FF FF 01.
  out += static_cast<char>(0x80 | (body & 0x7F));
  out += static_cast<char>(0x80 | ((body >> 7) & 0x7F));
  out += static_cast<char>(0x80 | ((body >> 14) & 0x7F));
  // The last length byte must leave the 0x80 bit clear, which holds while the body is below 2^28
  // bytes.
  out += static_cast<char>(body >> 21);
  out.append(body, 'x');
  return out;
}

// One byte over the limit of 4 * 1024 * 1024. The same text is expected from the translated gRPC
// status, the direct decode, the frame reader and the byte buffer path.
const char* kTooLarge =
    "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes";

// gRPC refuses every message above our limit itself; its refusal becomes ours, with the
// length gRPC found. Anything else passes unchanged.
TEST(Framing, GrpcRefusalOfAnOversizedMessageBecomesOutOfRange) {
  using grpc::StatusCode;
  // An incoming status and the status expected back. Rows that must pass unchanged repeat the same
  // code and message on both sides.
  struct Case {
    StatusCode code;
    std::string message;
    StatusCode want_code;
    std::string want_message;
  };
  // 67108865 is 64 MiB plus 1. It appears in the result because the found length is read out of
  // gRPC's own message text.
  const std::string ours = "Error, decoded message length too large: found 67108865 bytes, the limit is: 4194304 bytes";
  const std::vector<Case> cases = {
      {StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (67108865 vs. 4194304)",
       StatusCode::OUT_OF_RANGE, ours},
      {StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (4194305 vs. 4194304)",
       StatusCode::OUT_OF_RANGE, kTooLarge},
      // Another limit, no number, a quota cut, another code: not gRPC's refusal of our limit.
      {StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (67108865 vs. 67108864)",
       StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (67108865 vs. 67108864)"},
      {StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max ( vs. 4194304)",
       StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max ( vs. 4194304)"},
      {StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (12x vs. 4194304)",
       StatusCode::RESOURCE_EXHAUSTED, "Received message larger than max (12x vs. 4194304)"},
      {StatusCode::RESOURCE_EXHAUSTED, "Buffers full", StatusCode::RESOURCE_EXHAUSTED, "Buffers full"},
      {StatusCode::UNAVAILABLE, "Received message larger than max (67108865 vs. 4194304)", StatusCode::UNAVAILABLE,
       "Received message larger than max (67108865 vs. 4194304)"},
  };
  for (const auto& c : cases) {
    const grpc::Status got = from_grpc_receive_status(grpc::Status(c.code, c.message));
    EXPECT_EQ(got.error_code(), c.want_code) << c.message;
    EXPECT_EQ(got.error_message(), c.want_message);
  }
}

TEST(Framing, PrefixIsFlagAndBigEndianLength) {
  std::string out;
  append_grpc_frame(out, hex_bytes("BA 42 00"));
  EXPECT_EQ(out, hex_bytes("00 00 00 00 03 BA 42 00"));
  // The second call adds to what is already in the string, and an empty message still gets a full
  // prefix with length zero.
  append_grpc_frame(out, "");
  EXPECT_EQ(out, hex_bytes("00 00 00 00 03 BA 42 00 00 00 00 00 00"));
  std::string big;
  // 0x010203 has a different value in each of its three low bytes, so a wrong byte order would
  // show in the prefix.
  append_grpc_frame(big, std::string(0x010203, 'a'));
  EXPECT_EQ(big.substr(0, 5), hex_bytes("00 00 01 02 03"));
  EXPECT_EQ(big.size(), 5u + 0x010203);
}

TEST(Framing, ReceivedMessageLimitAndStatuses) {
  auto ok = decode_received_message(as_span(hex_bytes("BA 42 00")));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->has_get_info_request());

  // Zero bytes are a valid envelope: decoding succeeds and leaves the payload unset.
  auto empty = decode_received_message({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->payload_case(), protowire::QuarndMessage::PAYLOAD_NOT_SET);

  // The limit is inclusive, so exactly 4194304 bytes must still decode.
  const std::string at_limit = skipped_field_of_size(kMaxReceivedMessageBytes);
  ASSERT_EQ(at_limit.size(), 4194304u);
  EXPECT_TRUE(decode_received_message(as_span(at_limit)));

  // The content is as well formed as the one at the limit, so only the size check can make this
  // fail.
  const std::string above = skipped_field_of_size(kMaxReceivedMessageBytes + 1);
  auto too_large = decode_received_message(as_span(above));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), (StreamError{StreamCode::OutOfRange, kTooLarge}));

  // Content failures map to Internal and keep the decoder's text unchanged, unlike the size
  // refusal, which is OutOfRange.
  auto bad = decode_received_message(as_span(hex_bytes("B8 42 00")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, StreamCode::Internal);
  EXPECT_EQ(bad.error().message,
            "failed to decode Protobuf message: QuarndMessage.payload: invalid wire type: Varint (expected "
            "LengthDelimited)");
}

TEST(Framing, ReaderSplitsAStreamFedByteByByte) {
  std::string stream;
  append_grpc_frame(stream, hex_bytes("BA 42 00"));
  append_grpc_frame(stream, "");
  append_grpc_frame(stream, hex_bytes("CA 43 00"));

  GrpcFrameReader reader;
  std::vector<std::string> messages;
  for (char c : stream) {
    reader.feed(std::string_view(&c, 1));
    // An empty optional means more bytes are needed; otherwise it holds a message or an error.
    // With single-byte feeds the empty frame completes on the fifth byte of its prefix, with no
    // body to wait for.
    while (auto next = reader.next()) {
      ASSERT_TRUE(*next) << next->error().message;
      messages.push_back(std::move(next->value()));
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{hex_bytes("BA 42 00"), "", hex_bytes("CA 43 00")}));
  // Nothing may be left over after the last frame, since stray bytes would be taken as the start
  // of the next prefix.
  EXPECT_EQ(reader.buffered(), 0u);
  EXPECT_FALSE(reader.next().has_value());
}

TEST(Framing, ReaderRefusesOversizedLengthBeforeTheBody) {
  GrpcFrameReader reader;
  reader.feed(hex_bytes("00 00 00 00 03 BA 42 00"));
  reader.feed(hex_bytes("00 00 40 00 01"));  // 4,194,305: only the prefix has arrived
  // The complete frame ahead of the oversized one is still delivered; the refusal comes only when
  // the reader reaches the second prefix.
  auto first = reader.next();
  ASSERT_TRUE(first && *first);
  auto second = reader.next();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error(), (StreamError{StreamCode::OutOfRange, kTooLarge}));
  // The stream stays failed.
  reader.feed(hex_bytes("00 00 00 00 00"));
  // The bytes just fed form a valid empty frame, yet the earlier error is returned again.
  auto again = reader.next();
  ASSERT_TRUE(again && !*again);
  EXPECT_EQ(again->error().code, StreamCode::OutOfRange);
}

TEST(Framing, ReaderAcceptsALengthAtTheLimitAndRefusesCompression) {
  GrpcFrameReader at_limit;
  // 0x00400000 is 4194304, exactly the limit, so the reader asks for more bytes instead of
  // reporting an error.
  at_limit.feed(hex_bytes("00 00 40 00 00"));
  EXPECT_FALSE(at_limit.next().has_value());  // waits for 4 MiB of body

  GrpcFrameReader compressed;
  // Apart from the flag byte 1, this is the frame accepted in the tests above, so the flag alone
  // causes the refusal.
  compressed.feed(hex_bytes("01 00 00 00 03 BA 42 00"));
  auto next = compressed.next();
  ASSERT_TRUE(next && !*next);
  EXPECT_EQ(next->error().code, StreamCode::Internal);
  EXPECT_FALSE(next->error().message.empty());
}

TEST(Framing, GrpcByteBuffers) {
  auto ok = decode_byte_buffer(make_byte_buffer(hex_bytes("C2 42 03 1A 01 76")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get_info_response().server_version(), "v");

  // A message split over several slices is joined before decoding.
  grpc::Slice parts[] = {grpc::Slice(hex_bytes("C2")), grpc::Slice(hex_bytes("42 03 1A")),
                         grpc::Slice(hex_bytes("01 77"))};
  // The cuts fall inside the two-byte key C2 42 and between the key 1A and its length 01, so no
  // slice can be decoded by itself.
  auto joined = decode_byte_buffer(grpc::ByteBuffer(parts, 3));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->get_info_response().server_version(), "w");

  auto too_large = decode_byte_buffer(make_byte_buffer(skipped_field_of_size(kMaxReceivedMessageBytes + 1)));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(too_large.error().error_message(), kTooLarge);

  // A lone 80 promises another varint byte that never comes. The failure is in the envelope's own
  // key, so the text has no field path.
  auto bad = decode_byte_buffer(make_byte_buffer(hex_bytes("80")));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad.error().error_message(), "failed to decode Protobuf message: invalid varint");
}


TEST(Framing, GrpcByteBuffersIntoAnArena) {
  grpc::Slice parts[] = {grpc::Slice(hex_bytes("C2")), grpc::Slice(hex_bytes("42 03 1A")),
                         grpc::Slice(hex_bytes("01 77"))};
  auto joined = decode_byte_buffer_in_arena(grpc::ByteBuffer(parts, 3));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->message().get_info_response().server_version(), "w");
  // A non-null arena on the nested message shows that the sub-messages are allocated there too,
  // not just the envelope.
  EXPECT_NE(joined->message().get_info_response().GetArena(), nullptr);

  // Refusals and failures carry the same statuses as decoding on the heap.
  for (const std::string& bytes : {skipped_field_of_size(kMaxReceivedMessageBytes + 1), hex_bytes("80"),
                                   hex_bytes("C2 42 03 1A 01 FF")}) {
    // The three inputs cover the size refusal, a failure at the envelope's key and one inside a
    // payload field. Comparing both paths with each other keeps them in step without repeating the
    // texts.
    auto in_arena = decode_byte_buffer_in_arena(make_byte_buffer(bytes));
    auto on_heap = decode_byte_buffer(make_byte_buffer(bytes));
    ASSERT_FALSE(in_arena);
    ASSERT_FALSE(on_heap);
    EXPECT_EQ(in_arena.error().error_code(), on_heap.error().error_code());
    EXPECT_EQ(in_arena.error().error_message(), on_heap.error().error_message());
  }
}

}  // namespace
}  // namespace brenlow
