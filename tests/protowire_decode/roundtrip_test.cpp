// Randomly filled envelopes of every payload kind come back unchanged through our writer and
// reader; libprotobuf's own writer and parser serve as an independent check of both.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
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

namespace brenlow {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using protowire::QuarndMessage;

class RandomFiller {
 public:
  explicit RandomFiller(std::uint64_t seed) : rng_(seed) {}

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
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }

  std::uint64_t u64() {
    switch (pick(5)) {
      case 0: return 0;
      case 1: return 1;
      case 2: return std::numeric_limits<std::uint64_t>::max();
      case 3: return pick(300);
      default: return rng_();
    }
  }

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
    static constexpr std::string_view pieces[] = {
        "a", "Z", "0", " ", "\"", "\\", "\n", "\t", std::string_view("\0", 1), "\x7f",
        "\xc2\x85", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    std::string out;
    const int n = static_cast<int>(pick(12));
    for (int i = 0; i < n; ++i) out += pieces[pick(std::size(pieces))];
    return out;
  }

  std::string bytes() {
    std::string out(pick(40), '\0');
    for (char& c : out) c = static_cast<char>(rng_());
    return out;
  }

  int enum_value() {
    switch (pick(4)) {
      case 0: return 7;
      case 1: return -1;
      case 2: return static_cast<int>(static_cast<std::int32_t>(rng_()));
      default: return static_cast<int>(pick(3));
    }
  }

  void set(Message& m, const Reflection* refl, const FieldDescriptor* f) {
    switch (f->cpp_type()) {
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
      default: ADD_FAILURE() << "unexpected repeated scalar " << f->full_name(); break;
    }
  }

  std::mt19937_64 rng_;
};

// The writer leaves a -0.0 out like 0.0, so it reads back as 0.0.
void clear_negative_zeros(Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const Reflection* refl = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_repeated()) {
        for (int k = 0; k < refl->FieldSize(message, field); ++k) {
          clear_negative_zeros(*refl->MutableRepeatedMessage(&message, field, k));
        }
      } else if (refl->HasField(message, field)) {
        clear_negative_zeros(*refl->MutableMessage(&message, field));
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE && !field->is_repeated() &&
               refl->GetDouble(message, field) == 0.0) {
      refl->SetDouble(&message, field, 0.0);
    }
  }
}

bool same(const Message& a, const Message& b, std::string* report) {
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  differencer.ReportDifferencesToString(report);
  return differencer.Compare(a, b);
}

TEST(RoundTrip, RandomEnvelopesOfEveryKind) {
  const auto* envelope = QuarndMessage::descriptor();
  RandomFiller filler(20240611);
  int checked = 0;
  for (int i = 0; i < envelope->field_count(); ++i) {
    const FieldDescriptor* kind = envelope->field(i);
    for (int round = 0; round < 25; ++round) {
      QuarndMessage original;
      filler.fill(*original.GetReflection()->MutableMessage(&original, kind), 1);
      QuarndMessage expected = original;
      clear_negative_zeros(expected);
      const std::string where = kind->name() + " round " + std::to_string(round);

      // Our writer, our reader.
      const std::string encoded = encode_message(original);
      auto decoded = decode_quarnd_message(encoded);
      ASSERT_TRUE(decoded) << decoded.error().text() << " in " << where;
      std::string report;
      EXPECT_TRUE(same(expected, *decoded, &report)) << report << " in " << where;
      EXPECT_EQ(payload_debug_text(*decoded), payload_debug_text(expected)) << where;
      EXPECT_EQ(encode_message(*decoded), encoded) << where;

      // libprotobuf's writer into our reader, and our writer into libprotobuf's parser.
      auto from_library = decode_quarnd_message(original.SerializeAsString());
      ASSERT_TRUE(from_library) << from_library.error().text() << " in " << where;
      report.clear();
      EXPECT_TRUE(same(original, *from_library, &report)) << report << " in " << where;
      QuarndMessage parsed;
      ASSERT_TRUE(parsed.ParseFromString(encoded)) << where;
      report.clear();
      EXPECT_TRUE(same(expected, parsed, &report)) << report << " in " << where;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 115 * 25);
}

}  // namespace
}  // namespace brenlow
