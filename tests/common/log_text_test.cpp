// Peer texts as log records take them: cut at a character boundary, counted as written.
#include <gtest/gtest.h>

#include <string>

#include "common/log_text.h"

namespace brenlow {
namespace {

TEST(LoggedText, CutsAtACharacterBoundaryCountingEscapesAsWritten) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string kept;
    std::size_t left_out;  // 0: not cut
  };
  const Case cases[] = {
      {"abc", 3, "abc", 0},
      {"abcd", 3, "abc", 1},
      {"ab\xe2\x82\xac", 4, "ab", 3},  // a 3-byte character across the bound
      {"a\xf0\x9f\x98\x80", 4, "a", 4},  // a 4-byte one
      {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9", 2},
      {"\x7f\x7f\x7f", 12, "\x7f\x7f", 1},  // DEL is written \u{7f}: 6 bytes
      {"a\n", 5, "a", 1},                    // \u{a}: 5 bytes
      {"\xc2\x9bx", 6, "\xc2\x9b", 1},       // a C1 control: 2 bytes read, 6 written
      {std::string(100 * 1024, 'v'), kLoggedTextLimit, std::string(kLoggedTextLimit, 'v'), 36 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 16) + " / " + std::to_string(c.limit));
    std::string expected = c.kept;
    if (c.left_out != 0) expected += fmt::format(kLoggedTextCutMarker, c.left_out);
    EXPECT_EQ(logged_text(c.text, c.limit), expected);
    EXPECT_EQ(fmt::format("<{}>", logged(c.text, c.limit)), fmt::format("<{}>", expected));
  }
}

}  // namespace
}  // namespace brenlow
