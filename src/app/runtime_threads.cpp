/*
 * Turns the text of the runtime thread setting into a count, or into an error that quotes the
 * rejected text.
 */
#include "app/runtime_threads.h"

#include <string>

#include "app/cli.h"
#include "common/os_error.h"

namespace brenlow {

Result<std::uint16_t> parse_runtime_threads(std::string_view value) {
  auto n = parse_u16(value);
  const std::string rule = std::string(kRuntimeThreadsVariable) +
                           " must be a whole number from 1 to 65535, not " + quoted_text(value);
  if (!n.ok()) return Error(rule + " (" + n.error().message + ")");
  // Zero fits a u16, so the parse accepts it.
  if (*n == 0) return Error(rule);
  return *n;
}

}  // namespace brenlow
