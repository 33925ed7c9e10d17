#pragma once
// Reading the node's envelope and printing its payload.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "protowire.pb.h"
#include "protowire/debug_text.h"
#include "protowire/decode.h"

namespace google::protobuf {
class Arena;
}

namespace brenlow {

// Decodes the bytes of one received gRPC message into an envelope. Fields with numbers the
// envelope does not use are skipped; zero bytes give an envelope without payload.
Result<protowire::QuarndMessage, MessageDecodeError> decode_quarnd_message(std::span<const std::uint8_t> bytes);

inline Result<protowire::QuarndMessage, MessageDecodeError> decode_quarnd_message(std::string_view bytes) {
  return decode_quarnd_message(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A received envelope whose records live in an arena of their own, built from blocks mapped
// straight from the system. A message of millions of tiny records is released in one step,
// from whichever thread drops it, and all of its memory goes back to the system at once
// instead of staying in the allocator arena of the thread that decoded it.
class ArenaEnvelope {
 public:
  ArenaEnvelope();  // an envelope without payload in a new arena
  ArenaEnvelope(ArenaEnvelope&&) noexcept;
  ArenaEnvelope& operator=(ArenaEnvelope&&) noexcept;
  ~ArenaEnvelope();

  protowire::QuarndMessage& message() noexcept { return *message_; }
  const protowire::QuarndMessage& message() const noexcept { return *message_; }
  // Bytes the arena took from the system.
  std::size_t arena_bytes() const noexcept;

 private:
  std::unique_ptr<google::protobuf::Arena> arena_;
  protowire::QuarndMessage* message_;
};

// decode_quarnd_message into an ArenaEnvelope: the same reading rules, results and errors.
Result<ArenaEnvelope, MessageDecodeError> decode_quarnd_message_in_arena(std::span<const std::uint8_t> bytes);

// Name of a payload kind ("GetInfoRequest", "IbdBlock"); empty for a number the envelope
// does not use.
std::string payload_kind_name(int number);

// "Kind(MessageDebugText)", the form in which payloads are logged; "None" without payload.
std::string payload_debug_text(const protowire::QuarndMessage& envelope);
// The same as a log record takes it: cut after `limit` bytes, with the marker.
std::string logged_payload_debug_text(const protowire::QuarndMessage& envelope,
                                      std::size_t limit = kLoggedDebugTextLimit);

}  // namespace brenlow
