#include "common/style.h"

#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>

namespace brenlow::style {

namespace {
// A value that is not valid UTF-8 counts as unset (overlong forms and surrogates included).
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xe0) == 0xc0) { len = 2; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { len = 3; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}
}  // namespace

bool decide_colors(std::optional<std::string_view> clicolor,
                   std::optional<std::string_view> clicolor_force,
                   std::optional<std::string_view> no_color, bool stdout_is_terminal) {
  if (clicolor_force && *clicolor_force != "0") return true;
  if (no_color) return false;
  if (clicolor && *clicolor == "0") return false;
  return stdout_is_terminal;
}

bool stdout_colors_enabled() {
  static const bool enabled = decide_colors(env("CLICOLOR"), env("CLICOLOR_FORCE"),
                                            env("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1);
  return enabled;
}

std::string apply(std::string_view text, Style style, bool colors) {
  if (!colors || (!style.color && !style.bold)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  // One sequence, style code first: ESC "[1;97m".
  out += "\x1b[";
  if (style.bold) out += style.color ? "1;" : "1";
  if (style.color) out += std::to_string(static_cast<int>(*style.color));
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

void print_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  (void)std::fwrite(buf.data(), 1, buf.size(), stdout);
  (void)std::fflush(stdout);
}

}  // namespace brenlow::style
