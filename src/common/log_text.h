#pragma once
// Texts a pool or a node chose, as log records take them: a peer can send a version, an
// error text or a hash of megabytes, and a log line must stay readable and bounded.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace brenlow {

// How much of one peer text goes into a log record.
inline constexpr std::size_t kLoggedTextLimit = 64 * 1024;
// Follows a cut text; the number is the bytes left out.
inline constexpr std::string_view kLoggedTextCutMarker = "... [{} more bytes left out]";

// Length of `bytes` without a UTF-8 sequence left incomplete at its end, so that a cut
// never splits a character.
std::size_t utf8_whole_prefix(std::string_view bytes) noexcept;

// Log lines write control characters (C0, DEL, and C1 as UTF-8) as \u{..}. The bytes of
// the one starting at `i` (its code in `code`), or 0 when `text[i]` starts none.
inline std::size_t control_at(std::string_view text, std::size_t i, unsigned& code) noexcept {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7f) {
    code = c;
    return 1;
  }
  if (c == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9f) {
      code = next;
      return 2;
    }
  }
  return 0;
}
constexpr std::size_t escaped_control_width(unsigned code) noexcept { return code >= 0x10 ? 6 : 5; }

// How much of `text` a cut after `limit` bytes keeps: all of it when it fits. The bytes
// are counted as a log line writes them, escapes included.
std::size_t logged_length(std::string_view text, std::size_t limit) noexcept;

void append_cut_marker(std::string& out, std::size_t left_out);

// A peer text as a format argument: written cut after `limit` bytes, with the marker,
// without a copy of the whole text. It refers to the text, so it lives within one call.
struct LoggedText {
  std::string_view text;
  std::size_t limit = kLoggedTextLimit;
};
inline LoggedText logged(std::string_view text, std::size_t limit = kLoggedTextLimit) noexcept { return {text, limit}; }

// Records that carry two peer texts give each half the bound, so the line stays within it.
inline LoggedText logged_half(std::string_view text) noexcept { return {text, kLoggedTextLimit / 2}; }

// The cut text as a string.
std::string logged_text(std::string_view text, std::size_t limit = kLoggedTextLimit);

}  // namespace brenlow

template <>
struct fmt::formatter<brenlow::LoggedText> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const brenlow::LoggedText& t, FormatContext& ctx) const {
    const std::size_t kept = brenlow::logged_length(t.text, t.limit);
    auto out = std::copy_n(t.text.data(), kept, ctx.out());
    if (kept == t.text.size()) return out;
    return fmt::format_to(out, brenlow::kLoggedTextCutMarker, t.text.size() - kept);
  }
};
