/*
 * Reduces a protobuf message in place to the state that survives being written and read back, and
 * compares two messages bit for bit. Both work through reflection. apply_written_form recurses
 * through the message tree and asks at_default which singular scalars to clear. same_bits hands a
 * BitwiseComparator to MessageDifferencer, which descends into sub-messages itself.
 */
#include "protowire/written_form.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include <bit>
#include <cstdint>

namespace brenlow {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The writer's "left out" test for a singular scalar: numerically zero, false or empty.
bool at_default(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  // The getters are the singular ones and must match the field's C++ type, or reflection aborts,
  // so the caller has to filter out repeated fields first.
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(m, f) == 0.0;
    case FieldDescriptor::CPPTYPE_FLOAT: return r->GetFloat(m, f) == 0.0f;
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(m, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(m, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL: return !r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM: return r->GetEnumValue(m, f) == 0;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string scratch;
      return r->GetStringReference(m, f, &scratch).empty();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: return false;
  }
  return false;
}

// A singular field ignores index. std::bit_cast compiles when Bits is as wide as the value: 64
// bits for double, 32 for float.
template <typename Bits, typename Get, typename GetRepeated>
Bits bits_of(const Message& m, const FieldDescriptor* f, int index, Get get, GetRepeated get_repeated) {
  const Reflection* r = m.GetReflection();
  return std::bit_cast<Bits>(f->is_repeated() ? (r->*get_repeated)(m, f, index) : (r->*get)(m, f));
}

class BitwiseComparator final : public google::protobuf::util::SimpleFieldComparator {
 public:
  ComparisonResult Compare(const Message& a, const Message& b, const FieldDescriptor* f, int index_a,
                           int index_b, const google::protobuf::util::FieldContext* context) override {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_DOUBLE:
        // As integers, 0.0 (all bits clear) and -0.0 (sign bit set) differ, while two NaNs with
        // one bit pattern match; == on the doubles would say the opposite.
        return verdict(bits_of<std::uint64_t>(a, f, index_a, &Reflection::GetDouble, &Reflection::GetRepeatedDouble) ==
                       bits_of<std::uint64_t>(b, f, index_b, &Reflection::GetDouble, &Reflection::GetRepeatedDouble));
      case FieldDescriptor::CPPTYPE_FLOAT:
        return verdict(bits_of<std::uint32_t>(a, f, index_a, &Reflection::GetFloat, &Reflection::GetRepeatedFloat) ==
                       bits_of<std::uint32_t>(b, f, index_b, &Reflection::GetFloat, &Reflection::GetRepeatedFloat));
      default:
        // For a message field this returns RECURSE, which makes the differencer compare the fields
        // inside it.
        return SimpleCompare(a, b, f, index_a, index_b, context);
    }
  }

 private:
  static ComparisonResult verdict(bool same) { return same ? SAME : DIFFERENT; }
};

}  // namespace

void apply_written_form(Message& message) {
  const Reflection* r = message.GetReflection();
  r->MutableUnknownFields(&message)->Clear();
  const Descriptor* d = message.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) {
      // Every element is written as it is; map entries are messages like any other.
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        for (int k = 0; k < r->FieldSize(message, f); ++k) apply_written_form(*r->MutableRepeatedMessage(&message, f, k));
      }
      continue;
    }
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // MutableMessage creates a missing sub-message, so without the HasField test an absent one
      // would become present.
      if (r->HasField(message, f)) apply_written_form(*r->MutableMessage(&message, f));
      continue;
    }
    // Null for the synthetic oneof behind a proto3 optional, so such a scalar set to 0 goes on to
    // the test below and is cleared.
    if (f->real_containing_oneof() != nullptr) continue;  // a set member is written even at its default
    if (at_default(message, r, f)) r->ClearField(&message, f);
  }
}

bool same_bits(const Message& a, const Message& b, std::string* report) {
  // The differencer keeps a bare pointer to the comparator, which therefore has to outlive the
  // Compare call.
  BitwiseComparator comparator;
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  if (report != nullptr) differencer.ReportDifferencesToString(report);
  return differencer.Compare(a, b);
}

}  // namespace brenlow
