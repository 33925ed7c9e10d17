#pragma once
// Single-line debug text of the node's messages, the form in which payloads are logged:
// `Name { field: value, ... }` in declaration order, Some(..)/None for optional
// sub-messages, byte strings as decimal lists, strings quoted and escaped.
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "common/log_text.h"

namespace google::protobuf {
class Message;
class EnumValueDescriptor;
}

namespace brenlow {

// How much of a received message's debug text goes into a log record (a node can send a
// message whose text runs to hundreds of MB), and what follows a cut: as for every peer text.
inline constexpr std::size_t kLoggedDebugTextLimit = kLoggedTextLimit;
inline constexpr std::string_view kDebugTextCutMarker = kLoggedTextCutMarker;

// Appends debug text to a string, keeping at most `limit` bytes of it; past the limit it
// only counts what would have followed, so a cut text is never built whole.
class DebugTextBuilder {
 public:
  explicit DebugTextBuilder(std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max())
      : out_(out), start_(out.size()), limit_(limit) {}
  void append(const char* data, std::size_t size);
  DebugTextBuilder& operator+=(std::string_view s) {
    append(s.data(), s.size());
    return *this;
  }
  DebugTextBuilder& operator+=(char c) {
    append(&c, 1);
    return *this;
  }
  // Ends a cut text (at a character boundary) with the marker; nothing when it was not cut.
  void finish();
  // True once the limit is reached: what follows is only counted.
  bool counting() const noexcept { return out_.size() - start_ >= limit_; }
  // Counts `size` bytes of text past the limit without producing them.
  void count(std::size_t size) noexcept { total_ += size; }

 private:
  std::string& out_;
  std::size_t start_;
  std::size_t limit_;
  std::size_t total_ = 0;
};

std::string debug_text(const google::protobuf::Message& message);
void append_debug_text(std::string& out, const google::protobuf::Message& message);
void append_debug_text(DebugTextBuilder& out, const google::protobuf::Message& message);

// The debug text as a log record takes it: cut after `limit` bytes, with the marker.
std::string logged_debug_text(const google::protobuf::Message& message, std::size_t limit = kLoggedDebugTextLimit);

// Shortest text that reads back as the same double, with at least one digit after the
// point; exponent form (1e16, 1.5e-5) at or above 1e16 and below 1e-4 (zero excepted).
std::string format_debug_double(double value);

// The text between double quotes: quote, backslash and every control character escaped
// (\t \r \n \0, others as \u{..}); DEL and the C1 range too, since node text reaches a
// terminal. A byte that is not part of valid UTF-8 is written as \x.. .
void append_debug_string(std::string& out, std::string_view text);
void append_debug_string(DebugTextBuilder& out, std::string_view text);

// `snake_case` / `camelCase` / `SHOUTY_CASE` name in UpperCamelCase ("ibd_block" -> "IbdBlock").
std::string upper_camel_case(std::string_view name);

// Name of an enumeration value in the debug text: UpperCamelCase with the enumeration's own
// name stripped from its front ("REJECT_REASON_IS_IN_IBD" or "IS_IN_IBD" -> "IsInIbd").
std::string enum_value_debug_name(const google::protobuf::EnumValueDescriptor& value);

}  // namespace brenlow
