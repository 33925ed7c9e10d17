#pragma once
// Standard output captured by GoogleTest, without the colour codes the reports write when
// the environment asks for colours.
#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace brenlow::testing {

inline std::string captured_stdout_plain() {
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  return std::regex_replace(::testing::internal::GetCapturedStdout(), sgr, "");
}

}  // namespace brenlow::testing
