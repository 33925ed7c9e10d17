#pragma once
// A small layer of terminal prompts: text input with an optional check, hidden input,
// a selection list and a yes/no question. Prompts are drawn on one terminal descriptor
// and read keys from another, in non-canonical mode; the terminal's settings are put
// back after every prompt. Without a terminal every prompt fails with "not a terminal".
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_error.h"
#include "common/result.h"

namespace brenlow {

class Prompter {
 public:
  // A check returns the message to show under the question, or nothing to accept.
  using Check = std::function<std::optional<std::string>(const std::string&)>;

  Prompter(int in_fd, int out_fd, bool colors) noexcept : in_(in_fd), out_(out_fd), colors_(colors) {}

  // Text input. An empty answer takes `default_text` when given, else passes as "" when
  // `allow_empty`, else asks again.
  Result<std::string, AppError> input(std::string_view question, std::optional<std::string> default_text = {},
                                      bool allow_empty = false, Check check = {});
  // Hidden input: nothing typed is shown; an empty answer asks again.
  Result<std::string, AppError> password(std::string_view question);
  // A list with nothing highlighted at first; Enter confirms only once an item is.
  Result<std::size_t, AppError> select(std::string_view question, const std::vector<std::string>& items);
  // Yes/no; Enter takes the default.
  Result<bool, AppError> confirm(std::string_view question, bool default_answer);

 private:
  enum class Key { Char, Enter, Backspace, Up, Down, Other };
  struct KeyPress {
    Key key = Key::Other;
    std::string text;  // the character's bytes for Key::Char
  };

  Status check_terminal() const;
  Result<KeyPress, AppError> read_key();
  Result<std::string, AppError> read_line(std::string_view question, std::string_view hint, bool hidden);
  Result<void, AppError> write(std::string_view text);
  std::string paint(std::string_view text, std::string_view codes) const;

  int in_;
  int out_;
  bool colors_;
};

}  // namespace brenlow
