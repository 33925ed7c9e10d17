#pragma once
// An operating-system error (an errno value) with the kind name and debug text the
// process entry prints for a failed start-up.
#include <string>
#include <string_view>

namespace brenlow {

// The kind name for an errno value (PermissionDenied, NotFound, ...); "Uncategorized"
// for numbers without a category of their own.
std::string_view os_error_kind_name(int code) noexcept;

// `text` between double quotes, with '"' and '\' escaped, \n \r \t \0 written as such and
// other control characters as \u{hex}.
std::string quoted_text(std::string_view text);

struct OsError {
  int code = 0;

  std::string_view kind() const noexcept { return os_error_kind_name(code); }
  // The C library's message for the error number.
  std::string message() const;
  // Os { code: 13, kind: PermissionDenied, message: "Permission denied" }
  std::string debug_text() const;

  // The calling thread's current errno.
  static OsError last() noexcept;
  bool operator==(const OsError&) const = default;
};

}  // namespace brenlow
