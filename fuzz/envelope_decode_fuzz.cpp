// Any bytes a node sends must decode to an envelope or to a decode error: never a crash,
// hang or leak. Whatever decodes must print, and must come back through the writer and the
// reader changed only where the writer's rules drop something (a -0.0 left out reads back as
// 0.0), bit for bit otherwise; writing it again gives the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "protowire/decode.h"
#include "protowire/encode.h"
#include "protowire/envelope_decode.h"
#include "protowire/framing.h"
#include "protowire/written_form.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void decode_one(std::string_view bytes) {
  auto decoded = brenlow::decode_quarnd_message(bytes);
  // The client decodes into an arena: it must read exactly what the heap decode reads.
  auto in_arena = brenlow::decode_quarnd_message_in_arena(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  check(decoded.ok() == in_arena.ok());
  if (!decoded) {
    check(decoded.error().text().starts_with("failed to decode Protobuf message: "));
    check(in_arena.error().text() == decoded.error().text());
    return;
  }
  std::string arena_report;
  if (!brenlow::same_bits(*decoded, in_arena->message(), &arena_report)) {
    std::fprintf(stderr, "the arena decode differs from the heap decode:\n%s", arena_report.c_str());
    std::abort();
  }
  // The debug text reaches a terminal: valid UTF-8 without any control character.
  const std::string text = brenlow::payload_debug_text(*decoded);
  check(!text.empty());
  check(brenlow::is_valid_utf8(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    check(c >= 0x20 && c != 0x7F);
    if (c == 0xC2 && i + 1 < text.size()) {
      check(static_cast<unsigned char>(text[i + 1]) >= 0xA0);  // no C1 control
    }
  }

  const std::string encoded = brenlow::encode_message(*decoded);
  auto again = brenlow::decode_quarnd_message(encoded);
  check(again.ok());
  // The expectation drops only what the writer drops, so it must write the same bytes.
  protowire::QuarndMessage expected = *decoded;
  brenlow::apply_written_form(expected);
  check(brenlow::encode_message(expected) == encoded);
  std::string report;
  if (!brenlow::same_bits(expected, *again, &report)) {
    std::fprintf(stderr, "round trip changed the envelope:\n%s", report.c_str());
    std::abort();
  }
  check(brenlow::encode_message(*again) == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  decode_one(bytes);

  // The same bytes as a raw gRPC stream: every whole frame is decoded in turn.
  brenlow::GrpcFrameReader reader;
  reader.feed(bytes);
  while (auto next = reader.next()) {
    if (!*next) break;
    auto received = brenlow::decode_received_message(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(next->value().data()), next->value().size()));
    if (!received) check(received.error().code == brenlow::StreamCode::Internal);
  }
  return 0;
}
