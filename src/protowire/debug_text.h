#pragma once
// Single-line debug text of the node's messages, the form in which payloads are logged:
// `Name { field: value, ... }` in declaration order, Some(..)/None for optional
// sub-messages, byte strings as decimal lists, strings quoted and escaped.
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
class EnumValueDescriptor;
}

namespace brenlow {

std::string debug_text(const google::protobuf::Message& message);
void append_debug_text(std::string& out, const google::protobuf::Message& message);

// Shortest text that reads back as the same double, with at least one digit after the
// point; exponent form (1e16, 1.5e-5) at or above 1e16 and below 1e-4 (zero excepted).
std::string format_debug_double(double value);

// The text between double quotes: quote, backslash and every control character escaped
// (\t \r \n \0, others as \u{..}); DEL and the C1 range too, since node text reaches a
// terminal. A byte that is not part of valid UTF-8 is written as \x.. .
void append_debug_string(std::string& out, std::string_view text);

// `snake_case` / `camelCase` / `SHOUTY_CASE` name in UpperCamelCase ("ibd_block" -> "IbdBlock").
std::string upper_camel_case(std::string_view name);

// Name of an enumeration value in the debug text: UpperCamelCase with the enumeration's own
// name stripped from its front ("REJECT_REASON_IS_IN_IBD" or "IS_IN_IBD" -> "IsInIbd").
std::string enum_value_debug_name(const google::protobuf::EnumValueDescriptor& value);

}  // namespace brenlow
