#include "protowire/envelope_decode.h"

#include "protowire/debug_text.h"

namespace brenlow {

Result<protowire::QuarndMessage, MessageDecodeError> decode_quarnd_message(std::span<const std::uint8_t> bytes) {
  protowire::QuarndMessage envelope;
  auto status = merge_message(bytes, envelope, kDecodeBudget);
  if (!status) return std::move(status).error();  // the partial envelope is dropped here
  return envelope;
}

std::string payload_kind_name(int number) {
  const auto* field = protowire::QuarndMessage::descriptor()->FindFieldByNumber(number);
  if (field == nullptr) return {};
  return upper_camel_case(field->name());
}

namespace {

void append_payload_debug_text(DebugTextBuilder& out, const protowire::QuarndMessage& envelope) {
  const auto* descriptor = protowire::QuarndMessage::descriptor();
  const auto* held = envelope.GetReflection()->GetOneofFieldDescriptor(envelope, descriptor->oneof_decl(0));
  if (held == nullptr) {
    out += "None";
    return;
  }
  out += upper_camel_case(held->name());
  out += '(';
  append_debug_text(out, envelope.GetReflection()->GetMessage(envelope, held));
  out += ')';
}

}  // namespace

std::string payload_debug_text(const protowire::QuarndMessage& envelope) {
  std::string out;
  DebugTextBuilder builder(out);
  append_payload_debug_text(builder, envelope);
  return out;
}

std::string logged_payload_debug_text(const protowire::QuarndMessage& envelope, std::size_t limit) {
  std::string out;
  DebugTextBuilder builder(out, limit);
  append_payload_debug_text(builder, envelope);
  builder.finish();
  return out;
}

}  // namespace brenlow
