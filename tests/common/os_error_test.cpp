/*
 * Pins, byte for byte, the escaping applied to quoted text and the debug form of an errno value,
 * whose message appears between quotes.
 */
#include "common/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace brenlow {
namespace {

TEST(QuotedText, EscapesQuotesBackslashesAndControlCharacters) {
  // The string holding a NUL is built with an explicit length of 9; from the bare literal it would
  // end after "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"No workers specified", "\"No workers specified\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\0bell\\u{7}\""},
      {"esc\x1b del\x7f", "\"esc\\u{1b} del\\u{7f}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // UTF-8 passes through
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quoted_text(in), out) << in;
}

TEST(OsError, DebugTextCarriesNumberKindAndMessage) {
  // Number and message are the Linux ones for this errno.
  EXPECT_EQ(OsError{EACCES}.debug_text(),
            "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
  EXPECT_EQ(OsError{EROFS}.debug_text(),
            "Os { code: 30, kind: ReadOnlyFilesystem, message: \"Read-only file system\" }");
  EXPECT_EQ(OsError{EPERM}.kind(), "PermissionDenied");
  EXPECT_EQ(OsError{ENOSPC}.kind(), "StorageFull");
  // An errno without a kind of its own still yields a name.
  EXPECT_EQ(OsError{EBADF}.kind(), "Uncategorized");
}

}  // namespace
}  // namespace brenlow
