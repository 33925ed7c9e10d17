#pragma once
// The errors that end start-up, each with the debug text the process entry prints
// after "Error: ".
#include <string>

#include "common/os_error.h"

namespace brenlow {

struct AppError {
  std::string message;  // the display text
  std::string debug;    // the debug text

  // An error made from a text: its debug text is the text in double quotes.
  static AppError text(std::string message);
  // An input/output error of a kind, made from a text: Custom { kind: K, error: "..." }.
  static AppError custom_io(std::string_view kind, std::string message);
  static AppError invalid_input(std::string message) { return custom_io("InvalidInput", std::move(message)); }
  // An operating-system error: Os { code: .., kind: .., message: ".." }.
  static AppError os(OsError error);
  // An error of the terminal prompts, wrapping the input/output error it carries: IO(...).
  static AppError prompt(const AppError& io);
  // An error with a debug text of its own.
  static AppError with_debug(std::string message, std::string debug);
};

}  // namespace brenlow
