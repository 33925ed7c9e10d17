// Randomly filled envelopes of every payload kind come back unchanged through our writer and
// reader; libprotobuf's own writer and parser serve as an independent check of both.
#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "protowire/debug_text.h"
#include "protowire/encode.h"
#include "protowire/envelope_decode.h"
#include "protowire/written_form.h"
#include "protowire_decode/hex.h"

namespace brenlow {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using protowire::QuarndMessage;

// Fills a message of any type through reflection, with values drawn from one seeded generator. The
// draws depend on the seed, the schema and the order of calls, so a given round comes out the same
// only when the rounds before it have run too.
class RandomFiller {
 public:
  explicit RandomFiller(std::uint64_t seed) : rng_(seed) {}

  // Recurses through add() for repeated messages and directly for singular ones. Singular messages
  // are made half of the time and only while depth is below 8; repeated ones have no cut-off, but
  // past depth 5 they get 0 or 1 elements instead of 0 to 3, which keeps nesting small. One
  // singular scalar in five stays unset.
  void fill(Message& message, int depth) {
    const auto* descriptor = message.GetDescriptor();
    const Reflection* refl = message.GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      if (field->is_repeated()) {
        const int n = static_cast<int>(pick(depth > 5 ? 2 : 4));
        for (int k = 0; k < n; ++k) add(message, refl, field, depth);
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (depth < 8 && pick(2) == 0) fill(*refl->MutableMessage(&message, field), depth + 1);
      } else if (pick(5) != 0) {
        set(message, refl, field);
      }
    }
  }

 private:
  // Gives 0 to n - 1; n must not be zero.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  // Favours the edges of the varint encoding: pick(300) falls on both sides of 128, where a varint
  // grows from one byte to two, and the maximum needs all ten.
  std::uint64_t u64() {
    switch (pick(5)) {
      case 0: return 0;
      case 1: return 1;
      case 2: return std::numeric_limits<std::uint64_t>::max();
      case 3: return pick(300);
      default: return rng_();
    }
  }

  // Draws 7 and 8 reach the default, where random bits can form any double, including NaNs with
  // odd payloads. In a float field denorm_min() is too small to hold and becomes zero.
  double real() {
    switch (pick(9)) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return 1.5;
      case 3: return std::numeric_limits<double>::quiet_NaN();
      case 4: return -std::numeric_limits<double>::infinity();
      case 5: return std::numeric_limits<double>::denorm_min();
      case 6: return 1e16;
      default: return std::bit_cast<double>(rng_());
    }
  }

  std::string text() {
    // Each piece is a whole UTF-8 sequence of one to four bytes, so any joining of them is still
    // valid UTF-8, as a protobuf string field requires. The NUL piece needs its explicit length,
    // since a view made from the bare literal would be empty.
    static constexpr std::string_view pieces[] = {
        "a", "Z", "0", " ", "\"", "\\", "\n", "\t", std::string_view("\0", 1), "\x7f",
        "\xc2\x85", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    std::string out;
    const int n = static_cast<int>(pick(12));
    for (int i = 0; i < n; ++i) out += pieces[pick(std::size(pieces))];
    return out;
  }

  // Up to 39 bytes of any value, which need not be UTF-8, so this serves bytes fields only.
  std::string bytes() {
    std::string out(pick(40), '\0');
    for (char& c : out) c = static_cast<char>(rng_());
    return out;
  }

  // One draw in four takes any 32-bit number, so the reader and writer also meet negative values
  // and values with no declared name.
  int enum_value() {
    switch (pick(4)) {
      case 0: return 7;
      case 1: return -1;
      case 2: return static_cast<int>(static_cast<std::int32_t>(rng_()));
      default: return static_cast<int>(pick(3));
    }
  }

  // String and bytes fields share CPPTYPE_STRING, so type() tells them apart. The message case
  // does nothing because fill() handles singular messages before it gets here.
  void set(Message& m, const Reflection* refl, const FieldDescriptor* f) {
    switch (f->cpp_type()) {
      // The cast keeps the low 32 bits, so the 64-bit maximum from u64() becomes -1 here and
      // 4294967295 in a uint32 field.
      case FieldDescriptor::CPPTYPE_INT32: refl->SetInt32(&m, f, static_cast<std::int32_t>(u64())); break;
      case FieldDescriptor::CPPTYPE_INT64: refl->SetInt64(&m, f, static_cast<std::int64_t>(u64())); break;
      case FieldDescriptor::CPPTYPE_UINT32: refl->SetUInt32(&m, f, static_cast<std::uint32_t>(u64())); break;
      case FieldDescriptor::CPPTYPE_UINT64: refl->SetUInt64(&m, f, u64()); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: refl->SetDouble(&m, f, real()); break;
      case FieldDescriptor::CPPTYPE_FLOAT: refl->SetFloat(&m, f, static_cast<float>(real())); break;
      case FieldDescriptor::CPPTYPE_BOOL: refl->SetBool(&m, f, pick(2) == 0); break;
      case FieldDescriptor::CPPTYPE_ENUM: refl->SetEnumValue(&m, f, enum_value()); break;
      case FieldDescriptor::CPPTYPE_STRING:
        refl->SetString(&m, f, f->type() == FieldDescriptor::TYPE_BYTES ? bytes() : text());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE: break;
    }
  }

  void add(Message& m, const Reflection* refl, const FieldDescriptor* f, int depth) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_MESSAGE: fill(*refl->AddMessage(&m, f), depth + 1); break;
      case FieldDescriptor::CPPTYPE_STRING:
        refl->AddString(&m, f, f->type() == FieldDescriptor::TYPE_BYTES ? bytes() : text());
        break;
      // A repeated scalar in the schema fails the test instead of going unfilled unnoticed; such a
      // field needs its own case here.
      default: ADD_FAILURE() << "unexpected repeated scalar " << f->full_name(); break;
    }
  }

  std::mt19937_64 rng_;
};

TEST(RoundTrip, RandomEnvelopesOfEveryKind) {
  const auto* envelope = QuarndMessage::descriptor();
  RandomFiller filler(20240611);
  int checked = 0;
  for (int i = 0; i < envelope->field_count(); ++i) {
    const FieldDescriptor* kind = envelope->field(i);
    for (int round = 0; round < 25; ++round) {
      QuarndMessage original;
      // MutableMessage selects the kind even if fill() then sets nothing in it, so an empty
      // payload is a valid round too.
      filler.fill(*original.GetReflection()->MutableMessage(&original, kind), 1);
      QuarndMessage expected = original;
      // Only the copy is changed. The original keeps any -0.0, so that encode_message() has to
      // drop it itself.
      apply_written_form(expected);
      const std::string where = kind->name() + " round " + std::to_string(round);

      // Our writer, our reader.
      const std::string encoded = encode_message(original);
      auto decoded = decode_quarnd_message(encoded);
      ASSERT_TRUE(decoded) << decoded.error().text() << " in " << where;
      std::string report;
      EXPECT_TRUE(same_bits(expected, *decoded, &report)) << report << " in " << where;
      EXPECT_EQ(payload_debug_text(*decoded), payload_debug_text(expected)) << where;
      // Encoding the decoded message again must give the same bytes, so nothing the writer emits
      // is lost or reordered by the reader.
      EXPECT_EQ(encode_message(*decoded), encoded) << where;

      // libprotobuf's writer into our reader, and our writer into libprotobuf's parser.
      auto from_library = decode_quarnd_message(original.SerializeAsString());
      ASSERT_TRUE(from_library) << from_library.error().text() << " in " << where;
      // The string is reused, so a difference found above must not show up in the next message.
      report.clear();
      // This compares with original, not expected: libprotobuf's writer keeps a -0.0, and our
      // reader must return it with its sign.
      EXPECT_TRUE(same_bits(original, *from_library, &report)) << report << " in " << where;
      QuarndMessage parsed;
      ASSERT_TRUE(parsed.ParseFromString(encoded)) << where;
      report.clear();
      EXPECT_TRUE(same_bits(expected, parsed, &report)) << report << " in " << where;
      ++checked;
    }
  }
  // Guards against a loop that skips kinds. The envelope must have exactly 115 fields, so adding
  // or removing a kind means changing this number.
  EXPECT_EQ(checked, 115 * 25);
}

// The round-trip expectation itself: it drops a -0.0 at any depth and nothing else, and its
// comparison sees the sign of a zero and the payload of a NaN.
TEST(RoundTrip, WrittenFormDropsOnlyNegativeZeros) {
  // A quiet NaN with its lowest bit set as well, so its bits differ from those of the usual
  // quiet_NaN() used at the end of the test.
  const double nan_with_payload = std::bit_cast<double>(0x7ff8000000000001ull);
  QuarndMessage original;
  auto& blocks = *original.mutable_get_blocks_response();
  // An empty string is still an element of a repeated field, so it must be written and counted
  // when read back.
  blocks.add_block_hashes("");
  auto& block = *blocks.add_blocks();
  block.mutable_header();  // present and empty
  block.mutable_verbose_data()->set_difficulty(-0.0);
  blocks.add_blocks()->mutable_verbose_data()->set_difficulty(nan_with_payload);

  QuarndMessage expected = original;
  apply_written_form(expected);
  const std::string encoded = encode_message(original);
  // The written form has to match what the writer does by itself: with or without the -0.0 the
  // bytes are the same.
  EXPECT_EQ(encode_message(expected), encoded);
  auto decoded = decode_quarnd_message(encoded);
  ASSERT_TRUE(decoded) << decoded.error().text();
  std::string report;
  EXPECT_TRUE(same_bits(expected, *decoded, &report)) << report;
  EXPECT_FALSE(same_bits(original, *decoded)) << "the -0.0 must count as a difference";

  const auto& read = decoded->get_blocks_response();
  ASSERT_EQ(read.blocks_size(), 2);
  // The bits are compared because -0.0 == 0.0 is true; a kept sign would give 0x8000000000000000.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(read.blocks(0).verbose_data().difficulty()), 0u);
  EXPECT_TRUE(read.blocks(0).has_header());
  EXPECT_EQ(read.block_hashes_size(), 1);

  // Starts from expected, which equals the decoded message, so the NaN is the only possible
  // difference.
  QuarndMessage other_nan = expected;
  other_nan.mutable_get_blocks_response()->mutable_blocks(1)->mutable_verbose_data()->set_difficulty(
      std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(same_bits(other_nan, *decoded)) << "a NaN matches only the same bits";
}

// Every record of a message decoded into an arena is in that arena, sub-messages included.
void expect_all_in_arena(const Message& message, const google::protobuf::Arena* arena, const std::string& where) {
  ASSERT_EQ(message.GetArena(), arena) << message.GetTypeName() << " in " << where;
  const auto* descriptor = message.GetDescriptor();
  const Reflection* refl = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // Only message fields have an arena of their own to ask for, so scalars and strings are passed
    // over.
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int k = 0; k < refl->FieldSize(message, field); ++k) {
        expect_all_in_arena(refl->GetRepeatedMessage(message, field, k), arena, where);
      }
    } else if (refl->HasField(message, field)) {
      // Reading an unset field would return the shared default instance, which is in no arena,
      // hence the HasField() test first.
      expect_all_in_arena(refl->GetMessage(message, field), arena, where);
    }
  }
}

// The node client decodes into an arena; that must read exactly as decoding on the heap.
TEST(RoundTrip, ArenaDecodingReadsAsHeapDecoding) {
  const auto* envelope = QuarndMessage::descriptor();
  RandomFiller filler(20261218);
  for (int i = 0; i < envelope->field_count(); ++i) {
    const FieldDescriptor* kind = envelope->field(i);
    for (int round = 0; round < 5; ++round) {
      QuarndMessage original;
      filler.fill(*original.GetReflection()->MutableMessage(&original, kind), 1);
      const std::string encoded = encode_message(original);
      const std::string where = kind->name() + " round " + std::to_string(round);
      auto on_heap = decode_quarnd_message(encoded);
      // The span only points into encoded, which lives until the end of the round.
      auto in_arena = decode_quarnd_message_in_arena(
          std::span(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()));
      ASSERT_TRUE(on_heap && in_arena) << where;
      std::string report;
      EXPECT_TRUE(same_bits(*on_heap, in_arena->message(), &report)) << report << " in " << where;
      EXPECT_EQ(payload_debug_text(in_arena->message()), payload_debug_text(*on_heap)) << where;
      const auto* arena = in_arena->message().GetArena();
      // GetArena() returns null for a heap message, so with a null arena the walk below would
      // accept a message built wholly on the heap.
      ASSERT_NE(arena, nullptr);
      expect_all_in_arena(in_arena->message(), arena, where);
    }
  }

  // Kinds replaced and merged, and failures (one after another kind was held): the same
  // envelope or the same error, field path included.
  for (const char* hex : {"BA 42 00 CA 43 00", "C2 42 03 0A 01 61 C2 42 03 1A 01 62", "BA 42 00 C2 42 03 1A 01 FF",
                          "BA 42 05 00", "C2 42 03 0A 01 61 C2 42 02 1A 80", "23 2C", "00"}) {
    const std::string bytes = test::hex_bytes(hex);
    auto on_heap = decode_quarnd_message(bytes);
    auto in_arena =
        decode_quarnd_message_in_arena(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // The test does not state which inputs must fail, only that both decoders agree. This has to
    // stop the test on a mismatch, as the code below takes a message or an error from both results
    // after looking at on_heap alone.
    ASSERT_EQ(on_heap.ok(), in_arena.ok()) << hex;
    if (on_heap) {
      EXPECT_EQ(payload_debug_text(in_arena->message()), payload_debug_text(*on_heap)) << hex;
      expect_all_in_arena(in_arena->message(), in_arena->message().GetArena(), hex);
    } else {
      EXPECT_EQ(in_arena.error(), on_heap.error()) << hex;
    }
  }
}

}  // namespace
}  // namespace brenlow
