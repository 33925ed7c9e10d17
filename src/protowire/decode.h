#pragma once
// Strict decoder for the node's protobuf messages, driven by the generated descriptors.
// libprotobuf's own parser is lenient where the node protocol is strict (foreign wire types
// on declared fields, oversized varints, its group budget) and only says "false", so the
// wire is read here and every failure keeps its exact text and field path.
#include "common/utf8.h"
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace google::protobuf {
class Message;
}

namespace brenlow {

// The six wire types of a field key; their names appear in decoding errors.
enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType type) noexcept;

// Nesting budget of a whole envelope; each level of sub-message below it has one less.
inline constexpr int kDecodeBudget = 100;

// Why a message could not be decoded, with the (message, field) pairs it passed through,
// innermost first.
class MessageDecodeError {
 public:
  MessageDecodeError() = default;
  explicit MessageDecodeError(std::string description) : description_(std::move(description)) {}

  // Adds one context entry on the way out of a field.
  void push(std::string_view message_name, std::string_view field_name);

  const std::string& description() const noexcept { return description_; }
  const std::vector<std::pair<std::string, std::string>>& context() const noexcept { return context_; }

  // "failed to decode Protobuf message: " + "Msg.field: " per entry + description.
  std::string text() const;
  Error to_error() const { return Error(text()); }

  bool operator==(const MessageDecodeError&) const = default;

 private:
  std::string description_;
  std::vector<std::pair<std::string, std::string>> context_;
};

using DecodeStatus = Result<void, MessageDecodeError>;

// Merges the fields of a whole buffer into `message` (a top-level message such as the
// envelope): keys are read to the end of the input, undeclared fields are skipped with
// `budget`, declared sub-messages are read with one less. On failure `message` holds a
// partly decoded value that the caller must discard.
DecodeStatus merge_message(std::span<const std::uint8_t> input, google::protobuf::Message& message,
                           int budget = kDecodeBudget);

inline DecodeStatus merge_message(std::string_view input, google::protobuf::Message& message,
                                  int budget = kDecodeBudget) {
  return merge_message(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()),
      message, budget);
}


}  // namespace brenlow
