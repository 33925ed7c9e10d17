/*
 * Carries envelopes across the gRPC boundary in both directions. Received bytes pass the length
 * limit before they are decoded, and failures come back as a StreamError or, for gRPC buffers, as
 * the matching grpc::Status. For a raw byte stream, GrpcFrameReader collects bytes through feed,
 * and next is called until it returns nullopt; each message it yields can then go to
 * decode_received_message.
 */
#include "protowire/framing.h"

#include <fmt/format.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>

#include <charconv>
#include <string_view>

#include "protowire/envelope_decode.h"

namespace brenlow {

// The limit itself is accepted: 4194304 bytes pass, 4194305 are refused.
std::optional<StreamError> check_received_length(std::size_t length) {
  if (length <= kMaxReceivedMessageBytes) return std::nullopt;
  return StreamError{StreamCode::OutOfRange,
                     fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                 length, kMaxReceivedMessageBytes)};
}

namespace {

// The length check, then `decode`; a decoding failure becomes Internal with its text.
template <typename T, typename Decode>
Result<T, StreamError> decode_checked(std::span<const std::uint8_t> message, Decode decode) {
  if (auto too_large = check_received_length(message.size())) return std::move(*too_large);
  auto decoded = decode(message);
  if (!decoded) return StreamError{StreamCode::Internal, decoded.error().text()};
  return std::move(decoded).value();
}

// The same for gRPC's buffer: checked before it is flattened, so an oversized message is
// never copied.
template <typename T, typename Decode>
Result<T, grpc::Status> decode_buffer_checked(const grpc::ByteBuffer& buffer, Decode decode) {
  if (auto too_large = check_received_length(buffer.Length())) return to_grpc_status(*too_large);
  grpc::Slice slice;
  // The span below points into this slice, so the slice has to outlive the decoding.
  if (grpc::Status s = buffer.DumpToSingleSlice(&slice); !s.ok()) return s;
  auto decoded = decode_checked<T>(std::span<const std::uint8_t>(slice.begin(), slice.size()), decode);
  if (!decoded) return to_grpc_status(decoded.error());
  return std::move(decoded).value();
}

constexpr auto kDecodeOnHeap = [](std::span<const std::uint8_t> bytes) { return decode_quarnd_message(bytes); };
constexpr auto kDecodeInArena = [](std::span<const std::uint8_t> bytes) {
  return decode_quarnd_message_in_arena(bytes);
};

}  // namespace

Result<protowire::QuarndMessage, StreamError> decode_received_message(std::span<const std::uint8_t> message) {
  return decode_checked<protowire::QuarndMessage>(message, kDecodeOnHeap);
}

void append_grpc_frame(std::string& out, std::string_view encoded) {
  // The length field has 32 bits, so the caller must keep `encoded` below 4 GiB. A 300-byte
  // message (0x12c) gets the prefix 00 00 00 01 2c.
  const auto n = static_cast<std::uint32_t>(encoded.size());
  out += '\0';
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out.append(encoded);
}

void GrpcFrameReader::feed(std::string_view bytes) {
  if (failed_) return;
  // Drop what has been handed out before growing the buffer.
  if (offset_ > 0 && offset_ * 2 >= buffer_.size()) {
    // Runs only when at least half the buffer has been handed out, so an erase never moves more
    // bytes than it drops. With 60 of 100 bytes consumed, 40 are moved.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<Result<std::string, StreamError>> GrpcFrameReader::next() {
  // The failure is copied out, not moved, so every later call reports the same one.
  if (failed_) return Result<std::string, StreamError>(*failed_);
  if (buffered() < kGrpcFrameHeaderBytes) return std::nullopt;
  // Read as unsigned, since a length byte of 0x80 or more would be sign-extended from a signed
  // char and spoil the shifts below.
  const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  if (h[0] != 0) {
    failed_ = StreamError{StreamCode::Internal, "received a compressed message, but no compression was negotiated"};
    return Result<std::string, StreamError>(*failed_);
  }
  const std::size_t length = (static_cast<std::size_t>(h[1]) << 24) | (static_cast<std::size_t>(h[2]) << 16) |
                             (static_cast<std::size_t>(h[3]) << 8) | static_cast<std::size_t>(h[4]);
  // Checked before waiting for the body, so an oversized length fails the stream with just the
  // five prefix bytes present.
  if (auto too_large = check_received_length(length)) {
    failed_ = std::move(too_large);
    return Result<std::string, StreamError>(*failed_);
  }
  // At least five bytes are buffered here, so the subtraction cannot wrap. Nothing is consumed
  // while the body is incomplete; the next call reads the same prefix again. A length of zero
  // passes and yields an empty message, which differs from nullopt.
  if (buffered() - kGrpcFrameHeaderBytes < length) return std::nullopt;
  std::string message = buffer_.substr(offset_ + kGrpcFrameHeaderBytes, length);
  offset_ += kGrpcFrameHeaderBytes + length;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return Result<std::string, StreamError>(std::move(message));
}

grpc::Status to_grpc_status(const StreamError& error) {
  // The cast works because StreamCode uses gRPC's own numbers, 11 for OUT_OF_RANGE and 13 for
  // INTERNAL. A new enumerator must do the same.
  return grpc::Status(static_cast<grpc::StatusCode>(error.code), error.message);
}

Result<protowire::QuarndMessage, grpc::Status> decode_byte_buffer(const grpc::ByteBuffer& buffer) {
  return decode_buffer_checked<protowire::QuarndMessage>(buffer, kDecodeOnHeap);
}

Result<ArenaEnvelope, grpc::Status> decode_byte_buffer_in_arena(const grpc::ByteBuffer& buffer) {
  return decode_buffer_checked<ArenaEnvelope>(buffer, kDecodeInArena);
}

grpc::ByteBuffer make_byte_buffer(std::string encoded) {
  // The buffer holds its own reference to the slice data, so the local slice may go out of scope.
  grpc::Slice slice(std::move(encoded));
  return grpc::ByteBuffer(&slice, 1);
}

void apply_receive_limit(grpc::ChannelArguments& args) {
  args.SetMaxReceiveMessageSize(static_cast<int>(kMaxReceivedMessageBytes));
}

// Recognises gRPC's refusal by its text, because RESOURCE_EXHAUSTED also covers other causes.
// "Received message larger than max (5000000 vs. 4194304)" gives the length 5000000 and so an
// OutOfRange status. If gRPC words it differently, the status passes through unchanged.
grpc::Status from_grpc_receive_status(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return status;
  static constexpr std::string_view kPrefix = "Received message larger than max (";
  const std::string suffix = fmt::format(" vs. {})", kMaxReceivedMessageBytes);
  const std::string message = status.error_message();  // a copy, not a reference
  const std::string_view text = message;
  if (!text.starts_with(kPrefix) || !text.ends_with(suffix)) return status;
  // Prefix and suffix cannot overlap in a text that matches both, as the suffix starts with " v"
  // and the prefix contains no such pair. The length computed here therefore never wraps.
  const std::string_view digits = text.substr(kPrefix.size(), text.size() - kPrefix.size() - suffix.size());
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // The number must fill the whole gap: trailing characters, or a value too large for size_t,
  // leave the status as it was.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return status;
  auto too_large = check_received_length(length);
  return too_large ? to_grpc_status(*too_large) : status;
}

}  // namespace brenlow
