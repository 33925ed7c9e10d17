#include "common/style.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace brenlow::style {
namespace {

using Env = std::optional<std::string_view>;

TEST(StyleTest, ColourDecisionFollowsTheEnvironmentRules) {
  struct Case {
    Env clicolor, force, no_color;
    bool tty, expected;
  };
  const Case cases[] = {
      {{}, {}, {}, true, true},         // a terminal gets colours
      {{}, {}, {}, false, false},       // a pipe does not
      {{}, {}, "1", true, false},       // NO_COLOR turns them off
      {{}, {}, "", true, false},        // an empty NO_COLOR counts as set
      {"0", {}, {}, true, false},       // CLICOLOR=0 turns them off
      {"1", {}, {}, false, false},      // CLICOLOR=1 does not force them
      {{}, "1", {}, false, true},       // CLICOLOR_FORCE forces them on a pipe
      {{}, "1", "1", false, true},      // ... and over NO_COLOR
      {"0", "1", {}, false, true},      // ... and over CLICOLOR=0
      {{}, "0", {}, false, false},      // CLICOLOR_FORCE=0 forces nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide_colors(c.clicolor, c.force, c.no_color, c.tty), c.expected)
        << "CLICOLOR=" << c.clicolor.value_or("<unset>")
        << " CLICOLOR_FORCE=" << c.force.value_or("<unset>")
        << " NO_COLOR=" << c.no_color.value_or("<unset>") << " tty=" << c.tty;
  }
}

TEST(StyleTest, ApplyWritesSgrCodesOnlyWhenColoursAreOn) {
  EXPECT_EQ(apply("5.20 Mhash/s", bold(Color::Green), true), "\x1b[1;32m5.20 Mhash/s\x1b[0m");
  EXPECT_EQ(apply("Up:", plain(Color::BrightBlack), true), "\x1b[90mUp:\x1b[0m");
  EXPECT_EQ(apply("GPU[0]", plain(Color::BrightMagenta), true), "\x1b[95mGPU[0]\x1b[0m");
  EXPECT_EQ(apply("5.20 Mhash/s", bold(Color::Green), false), "5.20 Mhash/s");
  EXPECT_EQ(apply("x", Style{}, true), "x");
}

}  // namespace
}  // namespace brenlow::style
