#include "protowire/encode.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "protowire.pb.h"

namespace brenlow {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

enum WireTypeBits : std::uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

std::uint32_t wire_type_of(const FieldDescriptor* f) noexcept {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
      return kFixed64;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    default:
      return kVarint;
  }
}

std::uint64_t key_of(const FieldDescriptor* f) noexcept {
  return (static_cast<std::uint64_t>(f->number()) << 3) | wire_type_of(f);
}

// Varint payload of a singular or repeated integer-like value; signed values are
// sign-extended to 64 bits, so a negative one takes ten bytes.
std::uint64_t varint_value(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_BOOL: return r->GetBool(m, f) ? 1 : 0;
    case FieldDescriptor::TYPE_UINT32: return r->GetUInt32(m, f);
    case FieldDescriptor::TYPE_UINT64: return r->GetUInt64(m, f);
    case FieldDescriptor::TYPE_INT32: return static_cast<std::uint64_t>(static_cast<std::int64_t>(r->GetInt32(m, f)));
    case FieldDescriptor::TYPE_INT64: return static_cast<std::uint64_t>(r->GetInt64(m, f));
    case FieldDescriptor::TYPE_ENUM:
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(r->GetEnumValue(m, f)));
    default: return 0;
  }
}

bool is_varint_type(FieldDescriptor::Type t) noexcept {
  return t == FieldDescriptor::TYPE_BOOL || t == FieldDescriptor::TYPE_UINT32 ||
         t == FieldDescriptor::TYPE_UINT64 || t == FieldDescriptor::TYPE_INT32 ||
         t == FieldDescriptor::TYPE_INT64 || t == FieldDescriptor::TYPE_ENUM;
}

// Whether a singular field is written: a set oneof member always, a sub-message when
// present, a scalar when not at its default.
bool singular_present(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  if (f->real_containing_oneof() != nullptr || f->type() == FieldDescriptor::TYPE_MESSAGE) {
    return r->HasField(m, f);
  }
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE: return r->GetDouble(m, f) != 0.0;  // -0.0 left out, NaN kept
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: {
      std::string scratch;
      return !r->GetStringReference(m, f, &scratch).empty();
    }
    default: return is_varint_type(f->type()) && varint_value(m, r, f) != 0;
  }
}

// Calls fn(field) for every declared field in ascending field number.
template <typename Fn>
void for_each_field_by_number(const Descriptor* d, Fn&& fn) {
  const int n = d->field_count();
  bool sorted = true;
  for (int i = 1; i < n && sorted; ++i) sorted = d->field(i - 1)->number() < d->field(i)->number();
  if (sorted) {
    for (int i = 0; i < n; ++i) fn(d->field(i));
    return;
  }
  // Declaration order differs from number order in a few records; they are small.
  constexpr int kInline = 32;
  std::array<const FieldDescriptor*, kInline> inline_fields{};
  std::vector<const FieldDescriptor*> heap_fields;
  const FieldDescriptor** fields = inline_fields.data();
  if (n > kInline) {
    heap_fields.resize(static_cast<std::size_t>(n));
    fields = heap_fields.data();
  }
  for (int i = 0; i < n; ++i) fields[i] = d->field(i);
  std::sort(fields, fields + n,
            [](const FieldDescriptor* a, const FieldDescriptor* b) { return a->number() < b->number(); });
  for (int i = 0; i < n; ++i) fn(fields[i]);
}

// A singular sub-message field of one message written as if it held `replacement` (null: as
// if it were absent).
struct Substitution {
  const Message* parent;
  const FieldDescriptor* field;
  const Message* replacement;
};

// Bytes already in wire form written after the fields of one message, counted in its length.
struct Tail {
  const Message* message = nullptr;
  std::string_view bytes;
};

// Two passes: the first walks the declared fields, measures every sub-message body and keeps
// the lengths and the fields found written in visiting order; the second writes just those
// fields using them. Each length and each presence test is computed once.
class Encoder {
 public:
  explicit Encoder(std::span<const Substitution> substitutions = {}, Tail tail = {})
      : substitutions_(substitutions), tail_(tail) {}

  std::size_t measure(const Message& m) {
    const Reflection* r = m.GetReflection();
    std::size_t total = 0;
    for_each_field_by_number(m.GetDescriptor(), [&](const FieldDescriptor* f) {
      const std::size_t key_len = varint_length(key_of(f));
      if (f->is_repeated()) {
        const int count = r->FieldSize(m, f);
        if (count > 0) written_.push_back(f);
        for (int i = 0; i < count; ++i) {
          if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
            total += key_len + measure_sub(r->GetRepeatedMessage(m, f, i));
          } else if (f->type() == FieldDescriptor::TYPE_STRING || f->type() == FieldDescriptor::TYPE_BYTES) {
            const std::size_t len = r->GetRepeatedStringReference(m, f, i, &scratch_).size();
            total += key_len + varint_length(len) + len;
          }
          // The schema has no repeated numbers (no packed lists); the schema test holds that.
        }
        return;
      }
      if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
        if (const Message* sub = present_sub(m, r, f)) {
          written_.push_back(f);
          total += key_len + measure_sub(*sub);
        }
        return;
      }
      if (!singular_present(m, r, f)) return;
      written_.push_back(f);
      switch (f->type()) {
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES: {
          const std::size_t len = r->GetStringReference(m, f, &scratch_).size();
          total += key_len + varint_length(len) + len;
          break;
        }
        case FieldDescriptor::TYPE_DOUBLE:
          total += key_len + 8;
          break;
        default:
          if (is_varint_type(f->type())) total += key_len + varint_length(varint_value(m, r, f));
          break;
      }
    });
    written_.push_back(nullptr);
    if (&m == tail_.message) total += tail_.bytes.size();
    return total;
  }

  char* write(const Message& m, char* p) {
    const Reflection* r = m.GetReflection();
    for (const FieldDescriptor* f; (f = written_[next_written_++]) != nullptr;) {
      const std::uint64_t key = key_of(f);
      if (f->is_repeated()) {
        const int count = r->FieldSize(m, f);
        for (int i = 0; i < count; ++i) {
          if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
            p = put_varint(p, key);
            p = write_sub(r->GetRepeatedMessage(m, f, i), p);
          } else if (f->type() == FieldDescriptor::TYPE_STRING || f->type() == FieldDescriptor::TYPE_BYTES) {
            p = put_varint(p, key);
            p = put_bytes(p, r->GetRepeatedStringReference(m, f, i, &scratch_));
          }
        }
        continue;
      }
      if (f->type() == FieldDescriptor::TYPE_MESSAGE) {
        p = put_varint(p, key);
        p = write_sub(*written_sub(m, r, f), p);
        continue;
      }
      switch (f->type()) {
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
          p = put_varint(p, key);
          p = put_bytes(p, r->GetStringReference(m, f, &scratch_));
          break;
        case FieldDescriptor::TYPE_DOUBLE: {
          p = put_varint(p, key);
          const double v = r->GetDouble(m, f);
          std::uint64_t bits;
          std::memcpy(&bits, &v, sizeof bits);
          for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (8 * i));
          break;
        }
        default:
          if (is_varint_type(f->type())) {
            p = put_varint(p, key);
            p = put_varint(p, varint_value(m, r, f));
          }
          break;
      }
    }
    if (&m == tail_.message && !tail_.bytes.empty()) {
      std::memcpy(p, tail_.bytes.data(), tail_.bytes.size());
      p += tail_.bytes.size();
    }
    return p;
  }

 private:
  const Substitution* substitution_for(const Message& m, const FieldDescriptor* f) const {
    for (const auto& s : substitutions_) {
      if (s.parent == &m && s.field == f) return &s;
    }
    return nullptr;
  }

  // The sub-message a singular message field writes: its substitute, else the field's own
  // when present, else none.
  const Message* present_sub(const Message& m, const Reflection* r, const FieldDescriptor* f) const {
    if (const Substitution* s = substitution_for(m, f)) return s->replacement;
    return r->HasField(m, f) ? &r->GetMessage(m, f) : nullptr;
  }

  // The sub-message of a singular message field that measure found written.
  const Message* written_sub(const Message& m, const Reflection* r, const FieldDescriptor* f) const {
    if (const Substitution* s = substitution_for(m, f)) return s->replacement;
    return &r->GetMessage(m, f);
  }

  std::size_t measure_sub(const Message& sub) {
    const std::size_t slot = lengths_.size();
    lengths_.push_back(0);
    const std::size_t body = measure(sub);
    lengths_[slot] = body;
    if (body == 0) written_.pop_back();  // only its end mark: write_sub does not walk it
    return varint_length(body) + body;
  }

  char* write_sub(const Message& sub, char* p) {
    assert(next_ < lengths_.size());
    const std::size_t body = lengths_[next_++];
    p = put_varint(p, body);
    // Nothing of an empty one is written, so it is not walked again.
    if (body == 0) return p;
    char* end = write(sub, p);
    assert(static_cast<std::size_t>(end - p) == body);
    return end;
  }

  static char* put_varint(char* p, std::uint64_t v) noexcept {
    while (v >= 0x80) {
      *p++ = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    return p;
  }

  static char* put_bytes(char* p, const std::string& s) noexcept {
    p = put_varint(p, s.size());
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }

  std::span<const Substitution> substitutions_;
  Tail tail_;
  std::vector<std::size_t> lengths_;  // sub-message body lengths in visiting order
  std::size_t next_ = 0;
  // The fields measure found written, in visiting order, each message's ended by null (none
  // for an empty sub-message), so write tests no field's presence again.
  std::vector<const FieldDescriptor*> written_;
  std::size_t next_written_ = 0;
  std::string scratch_;  // required by the reflection string getters; never filled for our types
};

void append_with(std::string& out, const Message& message, std::span<const Substitution> substitutions,
                 Tail tail = {}) {
  Encoder e(substitutions, tail);
  const std::size_t length = e.measure(message);
  const std::size_t start = out.size();
  out.resize(start + length);
  [[maybe_unused]] char* end = e.write(message, out.data() + start);
  assert(end == out.data() + out.size());
}

}  // namespace

void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::size_t encoded_length(const Message& message) {
  Encoder e;
  return e.measure(message);
}

void append_message(std::string& out, const Message& message) { append_with(out, message, {}); }

std::string encode_message(const Message& message) {
  std::string out;
  append_message(out, message);
  return out;
}

namespace {
const FieldDescriptor* block_header_field() {
  return protowire::RpcBlock::descriptor()->FindFieldByNumber(protowire::RpcBlock::kHeaderFieldNumber);
}
}  // namespace

std::string encode_block_body(const protowire::RpcBlock& block) {
  const Substitution no_header[] = {{&block, block_header_field(), nullptr}};
  std::string out;
  append_with(out, block, no_header);
  return out;
}

std::string encode_submit_block_request(const protowire::RpcBlockHeader* header, std::string_view body,
                                        bool allow_non_daa_blocks) {
  protowire::QuarndMessage envelope;
  auto* request = envelope.mutable_submit_block_request();
  request->set_allow_non_daa_blocks(allow_non_daa_blocks);
  // The block holds nothing itself: its header is `header` and the rest is `body`.
  const protowire::RpcBlock* block = request->mutable_block();
  const Substitution with_header[] = {{block, block_header_field(), header}};
  std::string out;
  append_with(out, envelope, with_header, Tail{block, body});
  return out;
}

}  // namespace brenlow
