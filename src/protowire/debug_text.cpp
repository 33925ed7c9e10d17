/*
 * Renders protobuf messages as one line of text by walking their descriptors through reflection,
 * so no message type needs code of its own here. Text flows into a DebugTextBuilder, which stores
 * bytes up to its limit and from there on adds up lengths. append_debug_text and append_value call
 * each other to descend through sub-messages, while small helpers format numbers, strings, byte
 * lists and enumeration names. For a cut text the walk still runs to the end, because finish(),
 * called last, needs the full length to tell how much was dropped.
 */
#include "protowire/debug_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace brenlow {

using google::protobuf::Descriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::OneofDescriptor;
using google::protobuf::Reflection;

// Rebuilds the number from its shortest digits and decimal exponent instead of taking a to_chars
// layout, so the switch to exponent form and the trailing ".0" follow fixed rules. 1234.5 gives
// digits "12345" and exponent 3, so the point goes after the fourth digit.
std::string format_debug_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits and exponent, taken from the scientific form "d.ddde±x".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  // The sign is written first and taken off, so that digits[0] is a digit. Negative zero keeps its
  // sign and prints as "-0.0".
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a leading minus but not a plus, so the '+' that to_chars writes before a
  // non-negative exponent is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  const double magnitude = std::fabs(value);
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return out;
  }
  if (magnitude == 0.0) return out + "0.0";

  // Plain decimal: digits d1 d2 ... with the point after position exponent + 1.
  const int point = exponent + 1;
  // The value is below 1 and -point zeros stand between the point and the digits: 0.00015 has
  // digits "15" and exponent -4, so point is -3 and the parts are "0.", "000" and "15".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // No digit falls after the point, so zeros fill the gap up to it: 1500 has digits "15" and
    // point 4, giving "15", "00" and ".0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

void append_unicode_escape(DebugTextBuilder& out, std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(code));
  out += buf;
}

// Length of the valid UTF-8 sequence at p (0 when invalid) and its code point.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end, std::uint32_t& code) {
  const unsigned char c = *p;
  std::size_t len;
  // The second byte has a narrower range after four lead bytes: E0 and F0 raise the lower bound to
  // shut out overlong forms, ED lowers the upper bound to shut out surrogates, and F4 lowers it to
  // stop at U+10FFFF. C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    code = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    code = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // This has to come before any look at p[1], since the text may end in the middle of a sequence.
  if (static_cast<std::size_t>(end - p) < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC. On failure
  // `code` may hold a partial value, so the returned length must be checked first.
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[i] & 0x3F);
  }
  return len;
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  DebugTextBuilder builder(out);
  append_debug_string(builder, text);
}

void append_debug_string(DebugTextBuilder& out, std::string_view text) {
  out += '"';
  // Unsigned bytes make the comparisons with 0x80 hold whether or not char is signed.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_unicode_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++p;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t len = utf8_sequence(p, end, code);
    // A bad byte is escaped alone and the scan resumes at the very next byte, which may begin a
    // good character: E2 41 comes out as \xe2 followed by A.
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
      ++p;
      continue;
    }
    if (code >= 0x80 && code <= 0x9F) {
      append_unicode_escape(out, code);  // C1 controls
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
    }
    p += len;
  }
  out += '"';
}

// Separators are dropped and make the next letter or digit start a word; every other letter is
// lowered. "HTTPServer_id" becomes "HttpServerId": the S starts a word because a lower-case letter
// follows it. The ASCII tests written out here keep the result independent of the locale.
std::string upper_camel_case(std::string_view name) {
  auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto is_alnum = [&](char c) { return is_upper(c) || is_lower(c) || (c >= '0' && c <= '9'); };
  auto lower = [&](char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; };
  auto upper = [&](char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; };

  std::string out;
  bool word_start = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_alnum(c)) {
      word_start = true;
      continue;
    }
    out += word_start ? upper(c) : lower(c);
    word_start = false;
    // Word ends: "aB" (lower then upper) and "ABc" (the A ends an acronym).
    if (i + 1 < name.size()) {
      const char next = name[i + 1];
      if (is_lower(c) && is_upper(next)) word_start = true;
      if (is_upper(c) && is_upper(next) && i + 2 < name.size() && is_lower(name[i + 2])) word_start = true;
    }
  }
  return out;
}

std::string enum_value_debug_name(const EnumValueDescriptor& value) {
  std::string name = upper_camel_case(value.name());
  const std::string prefix = upper_camel_case(value.type()->name());
  // The prefix is removed when something is left after it and that rest does not begin with a
  // digit: in an enumeration named Level, LEVEL_HIGH becomes High while LEVEL_2 stays Level2.
  if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
      !(name[prefix.size()] >= '0' && name[prefix.size()] <= '9')) {
    name.erase(0, prefix.size());
  }
  return name;
}

namespace {

void append_enum(DebugTextBuilder& out, const FieldDescriptor* field, int number) {
  const EnumValueDescriptor* value = field->enum_type()->FindValueByNumber(number);
  if (value != nullptr) {
    out += enum_value_debug_name(*value);
  } else {
    out += std::to_string(number);  // open enumeration: a value without a name
  }
}

void append_bytes(DebugTextBuilder& out, const std::string& bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    // Without the cast a byte such as 0xFF would print as -1 where char is signed, not as 255.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
}

// One value of `field`; `index` < 0 for a singular field.
void append_value(DebugTextBuilder& out, const Message& message, const FieldDescriptor* field, int index) {
  const Reflection* refl = message.GetReflection();
  // Reflection has separate getters for singular and repeated fields, and protobuf treats a call
  // to the wrong kind as a fatal usage error, so every case below picks by this flag.
  const bool rep = index >= 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(rep ? refl->GetRepeatedInt32(message, field, index) : refl->GetInt32(message, field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(rep ? refl->GetRepeatedInt64(message, field, index) : refl->GetInt64(message, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(rep ? refl->GetRepeatedUInt32(message, field, index)
                                : refl->GetUInt32(message, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(rep ? refl->GetRepeatedUInt64(message, field, index)
                                : refl->GetUInt64(message, field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      out += format_debug_double(rep ? refl->GetRepeatedDouble(message, field, index)
                                     : refl->GetDouble(message, field));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      out += format_debug_double(rep ? refl->GetRepeatedFloat(message, field, index)
                                     : refl->GetFloat(message, field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (rep ? refl->GetRepeatedBool(message, field, index) : refl->GetBool(message, field)) ? "true"
                                                                                                  : "false";
      break;
    // Enumerations are read as plain numbers, which keeps a value the schema does not name;
    // append_enum then looks for the name.
    case FieldDescriptor::CPPTYPE_ENUM:
      append_enum(out, field,
                  rep ? refl->GetRepeatedEnumValue(message, field, index) : refl->GetEnumValue(message, field));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      // Reflection may return a reference to the stored string or fill scratch and return that, so
      // scratch has to live as long as s.
      std::string scratch;
      const std::string& s = rep ? refl->GetRepeatedStringReference(message, field, index, &scratch)
                                 : refl->GetStringReference(message, field, &scratch);
      if (field->type() == FieldDescriptor::TYPE_BYTES) {
        append_bytes(out, s);
      } else {
        append_debug_string(out, s);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      append_debug_text(out, rep ? refl->GetRepeatedMessage(message, field, index) : refl->GetMessage(message, field));
      break;
  }
}

// True when every field is at its default, so the message prints as its type's default:
// nothing set, listed, present or held (a -0.0 counts as set, it prints differently).
bool is_default_message(const Message& message) {
  // Unknown fields are not listed, which suits this test because the debug text does not print
  // them either.
  std::vector<const FieldDescriptor*> set;
  message.GetReflection()->ListFields(message, &set);
  return set.empty();
}

// Length of the debug text of a message of this type with every field at its default.
std::size_t default_debug_text_length(const Message& message) {
  // One map per thread needs no lock. The type alone can be the key because default messages of
  // one type print the same text.
  thread_local std::unordered_map<const Descriptor*, std::size_t> lengths;
  const auto [it, added] = lengths.try_emplace(message.GetDescriptor(), 0);
  if (added) {
    const std::unique_ptr<Message> fresh(message.New());
    // debug_text uses a builder with the largest possible limit, whose counting() stays false, so
    // this call does not come back here to add entries; a rehash during it would invalidate `it`.
    it->second = debug_text(*fresh).size();
  }
  return it->second;
}

}  // namespace

void append_debug_text(std::string& out, const Message& message) {
  DebugTextBuilder builder(out);
  append_debug_text(builder, message);
}

void append_debug_text(DebugTextBuilder& out, const Message& message) {
  // Past a cut only the length counts, and a message of millions of empty records would
  // otherwise be printed record by record just to count it.
  if (out.counting() && is_default_message(message)) {
    out.count(default_debug_text_length(message));
    return;
  }
  const Descriptor* descriptor = message.GetDescriptor();
  const Reflection* refl = message.GetReflection();
  out += descriptor->name();
  if (descriptor->field_count() == 0) return;
  out += " { ";
  bool first = true;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    const OneofDescriptor* oneof = field->real_containing_oneof();
    // The oneof appears at the place of its first declared member, whichever member is held, and
    // the others are passed over before a separator is written. real_containing_oneof() ignores
    // the synthetic oneof behind a proto3 `optional` field, which therefore reaches the presence
    // branch below.
    if (oneof != nullptr && oneof->field(0) != field) continue;  // a oneof prints once, as one field
    if (!first) out += ", ";
    first = false;
    if (oneof != nullptr) {
      out += oneof->name();
      out += ": ";
      const FieldDescriptor* held = refl->GetOneofFieldDescriptor(message, oneof);
      if (held == nullptr) {
        out += "None";
      } else {
        out += "Some(";
        // The member's name is written like a variant: a held bool member is_ready with value true
        // prints as Some(IsReady(true)).
        out += upper_camel_case(held->name());
        out += '(';
        append_value(out, message, held, -1);
        out += "))";
      }
      continue;
    }
    out += field->name();
    out += ": ";
    if (field->is_repeated()) {
      out += '[';
      const int n = refl->FieldSize(message, field);
      for (int k = 0; k < n; ++k) {
        if (k != 0) out += ", ";
        append_value(out, message, field, k);
      }
      out += ']';
    } else if (field->has_presence()) {
      // Optional sub-messages (and proto3 `optional` scalars) show whether they are present.
      if (refl->HasField(message, field)) {
        out += "Some(";
        append_value(out, message, field, -1);
        out += ')';
      } else {
        out += "None";
      }
    } else {
      // A field without presence cannot be told apart from an unset one, so its value is printed
      // even when it is the default, such as 0 or false.
      append_value(out, message, field, -1);
    }
  }
  out += " }";
}

std::string debug_text(const Message& message) {
  std::string out;
  append_debug_text(out, message);
  return out;
}

std::string logged_debug_text(const Message& message, std::size_t limit) {
  std::string out;
  DebugTextBuilder builder(out, limit);
  append_debug_text(builder, message);
  // This must follow the whole walk, as the size of the dropped part is known only then.
  builder.finish();
  return out;
}

void DebugTextBuilder::append(const char* data, std::size_t size) {
  // total_ takes the full size even when little or nothing is stored. With a limit of 10 and 8
  // bytes kept, appending 5 bytes stores 2 and raises total_ by 5. The subtraction below relies on
  // out_ not being shortened past start_ while the builder is in use.
  total_ += size;
  if (out_.size() - start_ >= limit_) return;
  out_.append(data, std::min(size, limit_ - (out_.size() - start_)));
}

void DebugTextBuilder::finish() {
  const std::size_t kept = out_.size() - start_;
  // Equal numbers mean nothing was dropped, even if the text fills the limit exactly and
  // counting() is already true.
  if (total_ == kept) return;
  // Never end inside a UTF-8 sequence: the kept text stays valid.
  const std::size_t end = utf8_whole_prefix(std::string_view(out_).substr(start_, kept));
  out_.resize(start_ + end);
  // Bytes of a split character count as dropped: with 13 bytes in total, 10 kept and a three-byte
  // character starting at offset 8, end is 8 and 5 are reported. The marker goes straight into
  // out_ and not into total_, so finish() belongs once, after the last append.
  append_cut_marker(out_, total_ - end);
}

}  // namespace brenlow
