/*
 * Reads protobuf wire bytes and stores them in messages through reflection, with a descriptor
 * lookup deciding how each field is handled. merge_message takes key after key and gives each to
 * merge_field, which skips undeclared fields and passes declared ones to read_declared; nested
 * messages recurse through merge_submessage. All levels share one Reader, so each step must leave
 * it just behind the bytes it consumed. The first failure ends decoding, and on the way out
 * merge_field adds the message and field name of each declared field it passes.
 */
#include "protowire/decode.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <bit>
#include <memory>

namespace brenlow {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

std::string_view wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Decoded keys do not get here, since read_key rejects wire numbers above 5 before it casts
  // them.
  return "?";
}

void MessageDecodeError::push(std::string_view message_name, std::string_view field_name) {
  context_.emplace_back(std::string(message_name), std::string(field_name));
}

std::string MessageDecodeError::text() const {
  // Entries keep the order in which they were pushed, so the deepest field is named first: a bad
  // varint in Block.height inside Envelope.block reads "Block.height: Envelope.block: invalid
  // varint" after the opening words.
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : context_) {
    out += message;
    out += '.';
    out += field;
    out += ": ";
  }
  out += description_;
  return out;
}

namespace {

// Reads run on the whole input; a sub-message only remembers where its length prefix ends
// and checks that after its last field, so a field may overrun it and be caught there.
struct Reader {
  const std::uint8_t* pos;
  const std::uint8_t* end;
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end - pos); }
};

DecodeStatus fail(std::string description) { return MessageDecodeError(std::move(description)); }

DecodeStatus invalid_varint() { return fail("invalid varint"); }

DecodeStatus wrong_wire_type(WireType found, WireType expected) {
  std::string d = "invalid wire type: ";
  d += wire_type_name(found);
  d += " (expected ";
  d += wire_type_name(expected);
  d += ')';
  return fail(std::move(d));
}

// At most ten bytes, the tenth holding only the top bit of a 64-bit value.
bool read_varint(Reader& r, std::uint64_t& out) noexcept {
  // Each byte gives seven bits, lowest group first: AC 02 is 0x2C + (2 << 7) = 300. On failure
  // `out` is untouched but the reader has moved, so callers give up instead of retrying.
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.pos == r.end) return false;
    const std::uint8_t b = *r.pos++;
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      if (i == 9 && b > 1) return false;
      out = value;
      return true;
    }
  }
  return false;
}

DecodeStatus read_key(Reader& r, std::uint32_t& number, WireType& type) {
  std::uint64_t key;
  if (!read_varint(r, key)) return invalid_varint();
  // A key is the field number times 8 plus the wire type: 0x12 is 18, field 2 with type 2. The
  // 32-bit bound keeps field numbers within 29 bits. The order of the tests decides which text is
  // reported: key 6 fails for its wire type, key 2 for its zero tag.
  if (key > 0xFFFFFFFFull) return fail("invalid key value: " + std::to_string(key));
  const unsigned wire = static_cast<unsigned>(key & 7);
  if (wire > 5) return fail("invalid wire type value: " + std::to_string(wire));
  if (key < 8) return fail("invalid tag value: 0");
  number = static_cast<std::uint32_t>(key >> 3);
  type = static_cast<WireType>(wire);
  return {};
}

DecodeStatus skip_field(Reader& r, WireType type, std::uint32_t number, int budget) {
  // Every skip needs budget left, even that of a plain varint, so an undeclared field can fail at
  // a depth where a declared number is still read.
  if (budget <= 0) return fail("recursion limit reached");
  std::uint64_t length = 0;
  switch (type) {
    case WireType::Varint:
      // The value is dropped but still decoded, so an overlong varint fails in a skipped field
      // too.
      if (!read_varint(r, length)) return invalid_varint();
      return {};
    case WireType::SixtyFourBit: length = 8; break;
    case WireType::ThirtyTwoBit: length = 4; break;
    case WireType::LengthDelimited:
      if (!read_varint(r, length)) return invalid_varint();
      break;
    case WireType::StartGroup:
      // A group carries no length, so its fields are skipped one by one until an end key with the
      // group's own number appears. Each nested level costs one unit of budget, which bounds the
      // recursion.
      for (;;) {
        std::uint32_t inner;
        WireType inner_type;
        if (auto s = read_key(r, inner, inner_type); !s) return s;
        if (inner_type == WireType::EndGroup) {
          if (inner != number) return fail("unexpected end group tag");
          // This leaves the for loop, not the switch; the return after the loop then bypasses the
          // length step below.
          break;
        }
        if (auto s = skip_field(r, inner_type, inner, budget - 1); !s) return s;
      }
      return {};
    case WireType::EndGroup:
      return fail("unexpected end group tag");
  }
  // The 64-bit length is compared before the pointer moves, so a huge value cannot carry pos
  // beyond the end.
  if (length > r.remaining()) return fail("buffer underflow");
  r.pos += length;
  return {};
}

DecodeStatus merge_field(Reader& r, Message& message, std::uint32_t number, WireType type, int budget);

// One length-delimited entry merged into `message`; its own fields get one less budget.
DecodeStatus merge_submessage(Reader& r, WireType type, Message& message, int budget) {
  if (type != WireType::LengthDelimited) return wrong_wire_type(type, WireType::LengthDelimited);
  // With a starting budget of 100, the first level of sub-message gets 100 and the hundredth gets
  // 1; a level below that gets 0 and fails here.
  if (budget <= 0) return fail("recursion limit reached");
  std::uint64_t length;
  if (!read_varint(r, length)) return invalid_varint();
  if (length > r.remaining()) return fail("buffer underflow");
  // The end is kept as the number of bytes that should remain after it: with 10 left and a length
  // of 4, stop is 6. A field that overruns leaves fewer than 6, which ends the loop and fails the
  // test after it. A zero length reads no fields and succeeds.
  const std::size_t stop = r.remaining() - static_cast<std::size_t>(length);
  while (r.remaining() > stop) {
    std::uint32_t number;
    WireType field_type;
    if (auto s = read_key(r, number, field_type); !s) return s;
    if (auto s = merge_field(r, message, number, field_type, budget - 1); !s) return s;
  }
  if (r.remaining() != stop) return fail("delimited length exceeded");
  return {};
}

// The field types the schema uses, with the wire type each must arrive with. Others (fixed,
// zigzag and float types, groups) are absent from the schema, which a test enforces.
bool is_supported(const FieldDescriptor* field, WireType& own) {
  // `own` is set just when the result is true, so callers must not read it after false.
  switch (field->type()) {
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_ENUM:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT64: own = WireType::Varint; return true;
    case FieldDescriptor::TYPE_DOUBLE: own = WireType::SixtyFourBit; return true;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: own = WireType::LengthDelimited; return true;
    default: return false;
  }
}

// Reads one varint or double value of the field's own wire type and stores (or appends) it.
DecodeStatus read_number(Reader& r, Message& message, const Reflection* refl, const FieldDescriptor* field) {
  const bool rep = field->is_repeated();
  if (field->type() == FieldDescriptor::TYPE_DOUBLE) {
    if (r.remaining() < 8) return fail("buffer underflow");
    std::uint64_t raw = 0;
    // The wire holds doubles in little-endian order; shifting from byte 7 down to byte 0 gives the
    // same bits on any host.
    for (int i = 7; i >= 0; --i) raw = (raw << 8) | r.pos[i];
    r.pos += 8;
    const double v = std::bit_cast<double>(raw);
    rep ? refl->AddDouble(&message, field, v) : refl->SetDouble(&message, field, v);
    return {};
  }
  std::uint64_t raw;
  if (!read_varint(r, raw)) return invalid_varint();
  const auto low = static_cast<std::uint32_t>(raw);  // 32-bit types keep the low 32 bits
  switch (field->type()) {
    case FieldDescriptor::TYPE_BOOL:
      // The test uses all 64 bits: 2^32 is true although its low half is zero.
      rep ? refl->AddBool(&message, field, raw != 0) : refl->SetBool(&message, field, raw != 0);
      break;
    case FieldDescriptor::TYPE_INT32: {
      // A negative int32 is sent sign-extended to 64 bits, ten bytes long, and its low half
      // restores it: all ones gives -1.
      const auto v = static_cast<std::int32_t>(low);
      rep ? refl->AddInt32(&message, field, v) : refl->SetInt32(&message, field, v);
      break;
    }
    case FieldDescriptor::TYPE_UINT32:
      rep ? refl->AddUInt32(&message, field, low) : refl->SetUInt32(&message, field, low);
      break;
    case FieldDescriptor::TYPE_ENUM: {
      const auto v = static_cast<std::int32_t>(low);  // open enumeration: unnamed values are kept
      rep ? refl->AddEnumValue(&message, field, v) : refl->SetEnumValue(&message, field, v);
      break;
    }
    case FieldDescriptor::TYPE_INT64: {
      const auto v = static_cast<std::int64_t>(raw);
      rep ? refl->AddInt64(&message, field, v) : refl->SetInt64(&message, field, v);
      break;
    }
    case FieldDescriptor::TYPE_UINT64:
      rep ? refl->AddUInt64(&message, field, raw) : refl->SetUInt64(&message, field, raw);
      break;
    default: break;
  }
  return {};
}

DecodeStatus read_declared(Reader& r, Message& message, const FieldDescriptor* field, WireType type,
                           int budget) {
  const Reflection* refl = message.GetReflection();

  if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
    if (field->is_repeated()) {
      if (type != WireType::LengthDelimited) return wrong_wire_type(type, WireType::LengthDelimited);
      Message* element = refl->AddMessage(&message, field);
      auto s = merge_submessage(r, type, *element, budget);
      if (!s) refl->RemoveLast(&message, field);  // a failed element is not kept
      return s;
    }
    // A member that is already held is merged in place by the last return of this block. For one
    // that is not, MutableMessage would discard the current member before the new one is known to
    // decode.
    if (field->real_containing_oneof() != nullptr && !refl->HasField(message, field)) {
      // Another kind (or none) is held: build the new one aside and switch only on success.
      // It is made in the envelope's arena, if any, so that its records are too; a failed
      // one stays there until the arena goes, with the rest of the failed envelope.
      google::protobuf::Arena* arena = message.GetArena();
      // For a member that is not held GetMessage returns the type's default instance, which serves
      // here to create an object of the right type.
      Message* fresh = refl->GetMessage(message, field).New(arena);
      // This owns the object just when it came from the heap; an arena frees its own objects, and
      // deleting one of them would be an error.
      std::unique_ptr<Message> owned(arena == nullptr ? fresh : nullptr);
      auto s = merge_submessage(r, type, *fresh, budget);
      if (s) {
        (void)owned.release();
        // This setter takes ownership without checking arenas, so the object must live in the same
        // arena as `message`, or both on the heap, which New(arena) ensures. Ownership has to be
        // released first, or the object would be deleted twice.
        refl->UnsafeArenaSetAllocatedMessage(&message, fresh, field);
      }
      return s;
    }
    return merge_submessage(r, type, *refl->MutableMessage(&message, field), budget);
  }

  if (field->type() == FieldDescriptor::TYPE_STRING || field->type() == FieldDescriptor::TYPE_BYTES) {
    if (type != WireType::LengthDelimited) return wrong_wire_type(type, WireType::LengthDelimited);
    std::uint64_t length;
    if (!read_varint(r, length)) return invalid_varint();
    // Checking before the copy means that a short input claiming a huge length fails without a
    // large allocation.
    if (length > r.remaining()) return fail("buffer underflow");
    std::string value(reinterpret_cast<const char*>(r.pos), static_cast<std::size_t>(length));
    r.pos += length;
    if (field->type() == FieldDescriptor::TYPE_STRING && !is_valid_utf8(value)) {
      // A plain singular field loses the value an earlier occurrence stored, while a repeated
      // field keeps its earlier elements and a oneof the member it held.
      if (!field->is_repeated() && field->real_containing_oneof() == nullptr) {
        refl->SetString(&message, field, std::string());
      }
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    if (field->is_repeated()) {
      refl->AddString(&message, field, std::move(value));
    } else {
      refl->SetString(&message, field, std::move(value));
    }
    return {};
  }

  WireType own;
  if (!is_supported(field, own)) {
    // A declared field of a type not handled here is passed over like an undeclared one and stays
    // unset.
    return skip_field(r, type, static_cast<std::uint32_t>(field->number()), budget);
  }
  if (type != own) return wrong_wire_type(type, own);
  return read_number(r, message, refl, field);
}

DecodeStatus merge_field(Reader& r, Message& message, std::uint32_t number, WireType type, int budget) {
  const Descriptor* descriptor = message.GetDescriptor();
  const FieldDescriptor* field =
      number <= static_cast<std::uint32_t>(FieldDescriptor::kMaxNumber)
          ? descriptor->FindFieldByNumber(static_cast<int>(number))
          : nullptr;
  // A failure while skipping gets no entry for this level, as there is no declared name to give;
  // enclosing fields still add theirs.
  if (field == nullptr) return skip_field(r, type, number, budget);
  auto s = read_declared(r, message, field, type, budget);
  if (!s) {
    const auto* oneof = field->real_containing_oneof();
    // A oneof member is reported under the oneof's name, the same name the debug text prints for
    // it.
    s.error().push(descriptor->name(), oneof != nullptr ? oneof->name() : field->name());
  }
  return s;
}

}  // namespace

DecodeStatus merge_message(std::span<const std::uint8_t> input, Message& message, int budget) {
  // Nothing is cleared beforehand: fields already in `message` stay unless the input sets them,
  // and repeated fields grow. Empty input succeeds and changes nothing.
  Reader r{input.data(), input.data() + input.size()};
  while (r.pos < r.end) {
    std::uint32_t number;
    WireType type;
    if (auto s = read_key(r, number, type); !s) return s;
    if (auto s = merge_field(r, message, number, type, budget); !s) return s;
  }
  return {};
}

}  // namespace brenlow
