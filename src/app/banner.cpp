/*
 * Builds the whole start-up banner as one string and then prints it in a single call.
 * format_banner depends only on the options and the colour flag it is given, while print_banner is
 * where the process-wide colour decision is looked up. Every coloured piece goes through one
 * helper, so the same code yields the plain and the coloured form.
 */
#include "app/banner.h"

#include "common/style.h"

namespace brenlow {

namespace {

using style::Color;

constexpr std::string_view kMakerText = "built by Brenlow";  // 16 characters

// A doubled backslash is one character on screen, so lines that contain them look longer here than
// they print.
constexpr std::array<std::string_view, 16> kPicture = {
    "        ___________. . . . . . . . . . .",
    "       /__________/\\ . . . . . . . . . .",
    "      |  _______  | |. . . . . . . . . .",
    "      | |  ___  | | | . . . . . . . . . .",
    "      | | |###| | | | . . . . . . . . . . . .",
    "      | | |###| | | |      ____   ____   ____. . . . . . . . . . . . . . .",
    "      | | |___| | | |     /___/| /___/| /___/| . . . . . . . . . . . . . .",
    "      | |_______| | |    |   | ||   | ||   | |. . . . . . . . . . . . . .",
    "      |___________|/     |___|/ |___|/ |___|/ . . . . . . . . . . . . .",
    "         ||   || . . . . . . . . . . . . . . . . . . . . . . . . . . .",
    "         ||   ||     ~ quarn proof of work ~. . . . . . . . . . .",
    "         ||   ||. . . . . . . . . . . . .",
    "      ___||___||___. . . . . . . . . . . .",
    "     /_____________\\ . . . . . . . . . . . .",
    "    |  B R E N L O W  |. . . . . . . . . . . . . . .",
    "    |_________________| . . . . . . . . . . . . . . . .",
};

}  // namespace

std::string separator_line() {
  std::string s;
  // An em dash takes three bytes in UTF-8, so 80 of them need 240.
  s.reserve(240);
  for (int i = 0; i < 80; ++i) s += "\u2014";
  return s;
}

const std::array<std::string_view, 16>& banner_picture() { return kPicture; }

std::string format_banner(const CliOptions& options, bool colors) {
  // Line ends are added outside this call, so no newline is passed in to be styled.
  auto paint = [colors](std::string_view text, style::Style st) { return style::apply(text, st, colors); };
  const std::string sep = paint(separator_line(), style::plain(Color::BrightBlack)) + "\n";
  // Takes the disable option as it stands, so true shows [OFF].
  auto state = [&](bool disabled) {
    return disabled ? paint("[OFF]", style::plain(Color::Red)) : paint("[ON]", style::plain(Color::Green));
  };
  std::string out;
  for (auto line : kPicture) out += paint(line, style::plain(Color::White)) + "\n";
  out += "\n";
  out += sep;
  out += "  " + paint("Brenlow-Miner", style::bold(Color::BrightWhite)) + " " + paint("v3.0.0", style::plain(Color::Cyan)) +
         " " + paint(kMakerText, style::plain(Color::BrightBlack)) + "\n";
  out += sep;
  out += "  " + paint("Address:", style::plain(Color::BrightBlack)) + " " +
         paint(options.mining_address, style::plain(Color::BrightWhite)) + "\n";
  out += "  " + paint("Pool:", style::plain(Color::BrightBlack)) + " " +
         paint(options.quarn_address, style::plain(Color::BrightWhite)) + "\n";
  // The percentage is fixed text and is not read from the options.
  out += "  " + paint("Dev Fee:", style::plain(Color::BrightBlack)) + " " + paint("1%", style::plain(Color::Yellow)) +
         "\n";
  out += "  " + paint("CUDA:", style::plain(Color::BrightBlack)) + " " + state(options.cuda_disable) + "  " +
         paint("OpenCL:", style::plain(Color::BrightBlack)) + " " + state(options.opencl_amd_disable) + "\n";
  out += sep;
  return out;
}

void print_banner(const CliOptions& options) {
  style::print_text(format_banner(options, style::stdout_colors_enabled()));
}

}  // namespace brenlow
