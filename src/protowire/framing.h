#pragma once
// The envelope on the gRPC stream: length-prefixed messages (flag byte 0, 32-bit big-endian
// length, the encoded envelope) and the receive limits. The node client hands gRPC raw
// buffers and decodes them here, so that a decoding failure keeps its text in the status.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "protowire.pb.h"
#include "protowire/envelope_decode.h"

namespace grpc {
class ByteBuffer;
class ChannelArguments;
class Status;
}  // namespace grpc

namespace brenlow {

// Largest received message that is decoded (gRPC's customary default receive limit).
inline constexpr std::size_t kMaxReceivedMessageBytes = 4'194'304;
// The memory gRPC may hold for one node connection. gRPC takes in a whole message before
// it checks its length, so this is the only bound on what an oversized message costs:
// past it gRPC cuts the stream ("Buffers full") before the message is complete.
inline constexpr std::size_t kGrpcConnectionMemoryBytes = 128 * 1024 * 1024;

inline constexpr std::size_t kGrpcFrameHeaderBytes = 5;

// gRPC status codes used by the stream's failures.
enum class StreamCode : int { OutOfRange = 11, Internal = 13 };

struct StreamError {
  StreamCode code = StreamCode::Internal;
  std::string message;
  bool operator==(const StreamError&) const = default;
};

// "Error, decoded message length too large: found {} bytes, the limit is: {} bytes" as OutOfRange
// when `length` is above the receive limit.
std::optional<StreamError> check_received_length(std::size_t length);

// One received gRPC message (without its 5-byte prefix): the length check, then decoding;
// a decoding failure becomes Internal with the error's text.
Result<protowire::QuarndMessage, StreamError> decode_received_message(std::span<const std::uint8_t> message);

// Appends the 5-byte prefix and `encoded` to `out`. Messages of 4 GiB or more cannot be framed.
void append_grpc_frame(std::string& out, std::string_view encoded);

// Splits a raw byte stream into gRPC messages, refusing an oversized length as soon as the
// prefix arrives (before any of the body is buffered) and any compressed message.
class GrpcFrameReader {
 public:
  void feed(std::string_view bytes);
  // The next whole message, nothing yet (nullopt), or the stream's failure; after a failure
  // the reader stays failed.
  std::optional<Result<std::string, StreamError>> next();
  std::size_t buffered() const noexcept { return buffer_.size() - offset_; }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  std::optional<StreamError> failed_;
};

// The same for gRPC's own buffers, for a call over grpc::GenericStub.
Result<protowire::QuarndMessage, grpc::Status> decode_byte_buffer(const grpc::ByteBuffer& buffer);
// The same into an arena of its own (see ArenaEnvelope), as the node client receives.
Result<ArenaEnvelope, grpc::Status> decode_byte_buffer_in_arena(const grpc::ByteBuffer& buffer);
grpc::ByteBuffer make_byte_buffer(std::string encoded);
grpc::Status to_grpc_status(const StreamError& error);
// Sets gRPC's receive limit on a channel to kMaxReceivedMessageBytes.
void apply_receive_limit(grpc::ChannelArguments& args);
// gRPC's own refusal of a message above that limit ("Received message larger than max (N
// vs. 4194304)", ResourceExhausted) as our OutOfRange status for the same length; any
// other status unchanged.
grpc::Status from_grpc_receive_status(const grpc::Status& status);

}  // namespace brenlow
