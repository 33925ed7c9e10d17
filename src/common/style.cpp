#include "common/style.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/fd_write.h"
#include "common/utf8.h"

namespace brenlow::style {

namespace {
// A value that is not valid UTF-8 counts as unset.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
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

void print_text(std::string_view text) {
  // Whatever stdio holds goes out first, so the text stays in order with stdio writes.
  // The write itself bypasses stdio, which gives up on a write cut by a signal.
  while (std::fflush(stdout) == EOF && errno == EINTR) std::clearerr(stdout);
  (void)write_all(STDOUT_FILENO, text);
}

void print_line(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  print_text(buf);
}

}  // namespace brenlow::style
