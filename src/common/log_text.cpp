/*
 * Bounds peer texts for log lines: logged_length spends the limit on bytes as the log will show
 * them, then utf8_whole_prefix drops a character the cut left incomplete.
 */
#include "common/log_text.h"

#include <iterator>

namespace brenlow {

std::size_t utf8_whole_prefix(std::string_view bytes) noexcept {
  std::size_t end = bytes.size();
  std::size_t lead = end;
  while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(bytes[lead - 1]) & 0xC0) == 0x80) --lead;
  // For "a" E2 82 the lead byte E2 needs 3 bytes but only 2 are there, so end falls from 3 to 1.
  if (lead > 0) {
    const auto c = static_cast<unsigned char>(bytes[lead - 1]);
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (end - (lead - 1) < need) end = lead - 1;
  }
  return end;
}

std::size_t logged_length(std::string_view text, std::size_t limit) noexcept {
  std::size_t written = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned code = 0;
    const std::size_t control = control_at(text, i, code);
    const std::size_t width = control != 0 ? escaped_control_width(code) : 1;
    // ESC is written as 6 bytes, so with 5 left the cut comes before it.
    if (written + width > limit) break;
    written += width;
    i += control != 0 ? control : 1;
  }
  return i == text.size() ? i : utf8_whole_prefix(text.substr(0, i));
}

void append_cut_marker(std::string& out, std::size_t left_out) {
  fmt::format_to(std::back_inserter(out), kLoggedTextCutMarker, left_out);
}

std::string logged_text(std::string_view text, std::size_t limit) { return fmt::format("{}", logged(text, limit)); }

}  // namespace brenlow
