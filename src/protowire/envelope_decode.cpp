/*
 * Turns received bytes into an envelope, and an envelope's payload into text. Both decoders run
 * merge_message with the same budget and differ in where the records live: in an ordinary message,
 * or in the arena an ArenaEnvelope owns. Both text functions share one helper and differ in
 * whether the builder is given a limit.
 */
#include "protowire/envelope_decode.h"

#include <google/protobuf/arena.h>

#include "common/memory.h"
#include "protowire/debug_text.h"

namespace brenlow {

namespace {

// Blocks grow from 64 KiB, so a small message costs one small mapping, to 8 MiB, so a
// message of hundreds of MB takes a few dozen.
constexpr std::size_t kArenaStartBlockBytes = 64 * 1024;
// Arena blocks double in size, so seven doublings lead from 64 KiB to this cap.
constexpr std::size_t kArenaMaxBlockBytes = 8 * 1024 * 1024;

std::unique_ptr<google::protobuf::Arena> make_mapped_arena() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = kArenaStartBlockBytes;
  options.max_block_size = kArenaMaxBlockBytes;
  // The two hooks belong together: the arena gives each block back through block_dealloc, so it
  // must undo what map_pages did.
  options.block_alloc = &map_pages;
  options.block_dealloc = &unmap_pages;
  return std::make_unique<google::protobuf::Arena>(options);
}

}  // namespace

// Relies on arena_ being declared before message_, since the message is created in it. The arena
// owns the message, so message_ is never deleted.
ArenaEnvelope::ArenaEnvelope()
    : arena_(make_mapped_arena()),
      message_(google::protobuf::Arena::CreateMessage<protowire::QuarndMessage>(arena_.get())) {}

// Defaulted here, where Arena is a complete type that unique_ptr can delete. A move hands over the
// arena while the records stay put, so message_ remains valid in the target; the source has no
// arena left and may only be assigned to or destroyed.
ArenaEnvelope::ArenaEnvelope(ArenaEnvelope&&) noexcept = default;
ArenaEnvelope& ArenaEnvelope::operator=(ArenaEnvelope&&) noexcept = default;
ArenaEnvelope::~ArenaEnvelope() = default;

std::size_t ArenaEnvelope::arena_bytes() const noexcept {
  return static_cast<std::size_t>(arena_->SpaceAllocated());
}

Result<ArenaEnvelope, MessageDecodeError> decode_quarnd_message_in_arena(std::span<const std::uint8_t> bytes) {
  ArenaEnvelope envelope;
  auto status = merge_message(bytes, envelope.message(), kDecodeBudget);
  if (!status) return std::move(status).error();  // the arena goes with the partial envelope
  // Moves the arena's ownership into the result; no record is copied.
  return envelope;
}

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
  // Expects the payload to be the first oneof declared in the envelope, with message members only,
  // as GetMessage below needs one.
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
  // Called once the closing parenthesis has gone in, so the limit covers the whole text, kind name
  // included.
  builder.finish();
  return out;
}

}  // namespace brenlow
