#pragma once
// Styled terminal text for the reports that bypass the logger (banner, block-found
// report, statistics line, hashrate report). One process-wide decision says whether
// the ANSI codes are written, so every report agrees.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow::style {

// ANSI SGR foreground codes.
enum class Color : std::uint8_t {
  Red = 31,
  Green = 32,
  Yellow = 33,
  Cyan = 36,
  White = 37,
  BrightBlack = 90,
  BrightYellow = 93,
  BrightBlue = 94,
  BrightMagenta = 95,
  BrightWhite = 97,
};

struct Style {
  std::optional<Color> color;
  bool bold = false;
};

inline constexpr Style plain(Color c) { return Style{c, false}; }
inline constexpr Style bold(Color c) { return Style{c, true}; }

// The decision from the environment: CLICOLOR_FORCE (set and not "0") forces colours on;
// otherwise NO_COLOR (set, even empty) or CLICOLOR=0 turns them off; otherwise they
// follow whether standard output is a terminal. Unset variables are passed as nullopt.
bool decide_colors(std::optional<std::string_view> clicolor,
                   std::optional<std::string_view> clicolor_force,
                   std::optional<std::string_view> no_color, bool stdout_is_terminal);

// The decision for standard output, taken once from the process environment.
bool stdout_colors_enabled();

// `text` wrapped in the style's codes when `colors` is true, else unchanged.
std::string apply(std::string_view text, Style style, bool colors);

// Same, with the process-wide decision for standard output.
inline std::string paint(std::string_view text, Style style) {
  return apply(text, style, stdout_colors_enabled());
}

// Writes `text` to standard output at once, after whatever stdio still holds; a write
// interrupted by a signal is resumed, a failed write is ignored, as the reports require.
void print_text(std::string_view text);

// The same for one line (adds the line end).
void print_line(std::string_view line);

}  // namespace brenlow::style
