/*
 * Fills the display text and the debug text of an error together, so that the debug form is
 * settled when the error is made.
 */
#include "app/app_error.h"

#include <utility>

namespace brenlow {

AppError AppError::text(std::string message) {
  // Built first, because the return moves message away and quoting it afterwards would read a
  // moved-from string.
  std::string debug = quoted_text(message);
  return {std::move(message), std::move(debug)};
}

AppError AppError::custom_io(std::string_view kind, std::string message) {
  std::string debug = "Custom { kind: " + std::string(kind) + ", error: " + quoted_text(message) + " }";
  return {std::move(message), std::move(debug)};
}

AppError AppError::os(OsError error) { return {error.message(), error.debug_text()}; }

AppError AppError::prompt(const AppError& io) { return {io.message, "IO(" + io.debug + ")"}; }

AppError AppError::with_debug(std::string message, std::string debug) {
  return {std::move(message), std::move(debug)};
}

}  // namespace brenlow
