#pragma once
// Reading the node's envelope and printing its payload.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "protowire.pb.h"
#include "protowire/debug_text.h"
#include "protowire/decode.h"

namespace brenlow {

// Decodes the bytes of one received gRPC message into an envelope. Fields with numbers the
// envelope does not use are skipped; zero bytes give an envelope without payload.
Result<protowire::QuarndMessage, MessageDecodeError> decode_quarnd_message(std::span<const std::uint8_t> bytes);

inline Result<protowire::QuarndMessage, MessageDecodeError> decode_quarnd_message(std::string_view bytes) {
  return decode_quarnd_message(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Name of a payload kind ("GetInfoRequest", "IbdBlock"); empty for a number the envelope
// does not use.
std::string payload_kind_name(int number);

// "Kind(MessageDebugText)", the form in which payloads are logged; "None" without payload.
std::string payload_debug_text(const protowire::QuarndMessage& envelope);
// The same as a log record takes it: cut after `limit` bytes, with the marker.
std::string logged_payload_debug_text(const protowire::QuarndMessage& envelope,
                                      std::size_t limit = kLoggedDebugTextLimit);

}  // namespace brenlow
