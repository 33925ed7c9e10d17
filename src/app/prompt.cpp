/*
 * Asks questions on a terminal: text lines, hidden passwords, a list to select from and yes/no
 * confirmations. Each prompt checks that both descriptors are terminals, holds a RawMode object
 * for its duration, and loops over drawing, read_key and reacting to the key. RawMode shares the
 * saved terminal settings with a signal handler through globals, so the terminal is put back
 * whether the prompt returns, fails or is ended by one of the handled signals. Because of that
 * shared state, prompts must not overlap.
 */
#include "app/prompt.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <utility>

namespace brenlow {

namespace {

// Style parameters that paint() places between ESC [ and m.
constexpr std::string_view kYellow = "33", kGreen = "32", kRed = "31", kCyan = "36", kBold = "1", kDim = "90";

// The signals that end the process by default and may come while a prompt holds the
// terminal raw: each puts the terminal back before the process ends by it.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};

// What the signal handler needs, outside any object: it may run on any thread.
int g_raw_fd = -1;
termios g_saved_termios{};
// The handler touches the terminal only while this is set. The type is one that a signal handler
// may read while the interrupted code writes it.
volatile std::sig_atomic_t g_raw_active = 0;

// Uses just calls that are allowed inside a signal handler. The signal is raised again under its
// default action, so the parent process sees a death by that signal and not an ordinary exit.
extern "C" void restore_terminal_and_end(int signal_number) {
  const int saved_errno = errno;
  if (g_raw_active != 0) (void)::tcsetattr(g_raw_fd, TCSANOW, &g_saved_termios);
  // The default action, delivered once this handler returns (the signal is blocked until then).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(signal_number, &dfl, nullptr);
  (void)::raise(signal_number);
  errno = saved_errno;
}

// Non-canonical input without echo for the life of one prompt. The terminal's own
// interrupt key is off meanwhile: read_key sees Ctrl-C and ends the process with
// SIGINT only after the settings are back, so the shell never gets a terminal
// without echo. A termination signal from outside does the same through a handler;
// a signal the process ignores stays ignored.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    // If the settings cannot be read there is nothing to put back, so the object stays inactive
    // and the terminal is left alone.
    if (::tcgetattr(fd_, &saved_) != 0) return;
    current_ = this;
    raw_ = saved_;
    // Without ICANON bytes arrive at once instead of per line, without ECHO typed keys stay
    // invisible, and without ISIG Ctrl-C arrives as byte 0x03.
    raw_.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    // Enter then arrives as a carriage return and is not turned into a newline; read_key accepts
    // both.
    raw_.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    // A read blocks until one byte is there, with no timer of its own. read_key does its short
    // waits with poll.
    raw_.c_cc[VMIN] = 1;
    raw_.c_cc[VTIME] = 0;
    g_raw_fd = fd_;
    g_saved_termios = saved_;
    // The globals are filled and the handlers set before the terminal goes raw. In the other
    // order, a signal in between would end the process and leave the shell without echo.
    install_handlers();
    active_ = ::tcsetattr(fd_, TCSANOW, &raw_) == 0;
    if (!active_) uninstall_handlers();
  }
  ~RawMode() {
    restore();
    if (current_ == this) current_ = nullptr;
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // Ctrl-C typed at a prompt: the terminal as it was, then the default interrupt.
  static void interrupt() {
    // Reached through the static pointer because read_key has no access to the prompt's RawMode
    // object.
    RawMode* mode = current_;
    const bool was_active = mode != nullptr && mode->active_;
    if (mode != nullptr) mode->restore();
    (void)::raise(SIGINT);
    // Still running (the interrupt is ignored or handled): the prompt goes on.
    if (was_active) {
      // Same order as in the constructor: handlers first, then raw mode. If raw mode cannot be set
      // again, the handlers are taken back out.
      mode->install_handlers();
      mode->active_ = ::tcsetattr(mode->fd_, TCSANOW, &mode->raw_) == 0;
      if (!mode->active_) mode->uninstall_handlers();
    }
  }

 private:
  void install_handlers() {
    g_raw_active = 1;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction previous {};
      installed_[i] = false;
      // The current action is read first without changing it, so an ignored signal keeps being
      // ignored and is not marked as installed.
      if (::sigaction(kEndingSignals[i], nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = &restore_terminal_and_end;
      sigemptyset(&action.sa_mask);
      // All the ending signals are blocked while the handler runs, so a second one cannot
      // interrupt the restoring of the terminal.
      for (int other : kEndingSignals) sigaddset(&action.sa_mask, other);
      installed_[i] = ::sigaction(kEndingSignals[i], &action, &previous_[i]) == 0;
    }
  }
  void uninstall_handlers() {
    g_raw_active = 0;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      // Puts back just the actions that were replaced; entries skipped during installation hold no
      // valid previous action.
      if (installed_[i]) (void)::sigaction(kEndingSignals[i], &previous_[i], nullptr);
      installed_[i] = false;
    }
  }
  // The settings first, then the handlers: a signal in between finds the terminal
  // already restored.
  void restore() {
    // The flag makes a second call harmless, for instance the destructor running after interrupt()
    // could not return to raw mode.
    if (active_) {
      (void)::tcsetattr(fd_, TCSANOW, &saved_);
      uninstall_handlers();
    }
    active_ = false;
  }

  // Prompts run one at a time, on the thread that runs the setup.
  static inline RawMode* current_ = nullptr;
  int fd_;
  termios saved_{};
  termios raw_{};
  bool active_ = false;
  struct sigaction previous_[std::size(kEndingSignals)] {};
  bool installed_[std::size(kEndingSignals)] = {};
};

AppError io_failure(OsError e) { return AppError::prompt(AppError::os(e)); }

// Removes one whole character from the end: continuation bytes go until the lead byte is gone too.
// For "é", stored as C3 A9, A9 matches the pattern 10xxxxxx and the loop continues, then C3 ends
// it.
void pop_utf8(std::string& s) {
  while (!s.empty()) {
    const unsigned char c = static_cast<unsigned char>(s.back());
    s.pop_back();
    if ((c & 0xC0) != 0x80) break;
  }
}

}  // namespace

std::string Prompter::paint(std::string_view text, std::string_view codes) const {
  if (!colors_) return std::string(text);
  return "\x1b[" + std::string(codes) + "m" + std::string(text) + "\x1b[0m";
}

Status Prompter::check_terminal() const {
  if (::isatty(out_) != 1 || ::isatty(in_) != 1) return Error("not a terminal");
  return {};
}

// One write may take just part of the text, so the loop drops what was written and sends the rest.
// An interrupted call is repeated.
Result<void, AppError> Prompter::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(out_, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(OsError::last());
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<Prompter::KeyPress, AppError> Prompter::read_key() {
  // A negative timeout waits for as long as it takes. Otherwise -1 reports that no byte came in
  // time, which cannot be confused with a byte value of 0 to 255.
  auto read_byte = [this](int timeout_ms) -> Result<int, AppError> {
    if (timeout_ms >= 0) {
      pollfd p{in_, POLLIN, 0};
      const int r = ::poll(&p, 1, timeout_ms);
      if (r == 0) return -1;  // nothing follows
    }
    unsigned char c = 0;
    for (;;) {
      const ssize_t n = ::read(in_, &c, 1);
      if (n == 1) return static_cast<int>(c);
      if (n == 0) return AppError::prompt(AppError::custom_io("UnexpectedEof", "unexpected end of input"));
      if (errno != EINTR) return io_failure(OsError::last());
    }
  };
  auto first = read_byte(-1);
  if (!first.ok()) return std::move(first).error();
  const int c = *first;
  KeyPress k;
  if (c == 0x03) {
    // Returns here when the process survives the interrupt. The key then keeps its default value
    // and the prompt carries on.
    RawMode::interrupt();
  } else if (c == '\r' || c == '\n') {
    k.key = Key::Enter;
  } else if (c == 0x7f || c == 0x08) {
    k.key = Key::Backspace;
  } else if (c == 0x1b) {
    // An escape sequence: arrows are ESC [ A / ESC [ B; the rest is skipped.
    auto second = read_byte(50);
    if (!second.ok()) return std::move(second).error();
    // Terminals send arrows as ESC [ A or, in application mode, ESC O A. A lone Escape key is
    // followed by nothing, and the 50 ms wait keeps it from blocking the prompt.
    if (*second == '[' || *second == 'O') {
      for (;;) {
        auto b = read_byte(50);
        if (!b.ok()) return std::move(b).error();
        if (*b < 0) break;
        // A byte from 0x40 to 0x7e ends the sequence. Delete sends ESC [ 3 ~: '3' is 0x33 and is
        // skipped, '~' is 0x7e and ends it, so no leftover bytes land in the answer.
        if (*b >= 0x40 && *b <= 0x7e) {
          if (*b == 'A') k.key = Key::Up;
          if (*b == 'B') k.key = Key::Down;
          break;
        }
      }
    }
  } else if (c >= 0x20 && c < 0x7f) {
    k.key = Key::Char;
    k.text.assign(1, static_cast<char>(c));
  } else if (c >= 0xC2 && c <= 0xF4) {
    // The lead byte tells how many continuation bytes follow: C3 gives 1, E2 gives 2 and F0 gives
    // 3.
    const int extra = c >= 0xF0 ? 3 : (c >= 0xE0 ? 2 : 1);
    k.text.assign(1, static_cast<char>(c));
    bool valid = true;
    for (int i = 0; i < extra; ++i) {
      auto b = read_byte(50);
      if (!b.ok()) return std::move(b).error();
      if (*b < 0 || (*b & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      k.text.push_back(static_cast<char>(*b));
    }
    k.key = valid ? Key::Char : Key::Other;
  }
  return k;
}

// Redraws the whole line after each key, so Backspace needs no cursor arithmetic. On Enter the
// cursor stays on the question's line, which lets the caller overwrite it with the finished
// answer.
Result<std::string, AppError> Prompter::read_line(std::string_view question, std::string_view hint, bool hidden) {
  std::string buffer;
  const std::string head = paint("? ", kYellow) + paint(question, kBold) + std::string(hint) + paint(" \u203a ", kDim);
  for (;;) {
    const std::string line = "\r\x1b[2K" + head + (hidden ? std::string() : buffer);
    if (auto w = write(line); !w.ok()) return std::move(w).error();
    auto key = read_key();
    if (!key.ok()) return std::move(key).error();
    switch (key->key) {
      case Key::Enter: return buffer;
      case Key::Backspace: pop_utf8(buffer); break;
      case Key::Char: buffer += key->text; break;
      default: break;
    }
  }
}

Result<std::string, AppError> Prompter::input(std::string_view question, std::optional<std::string> default_text,
                                              bool allow_empty, Check check) {
  if (auto t = check_terminal(); !t.ok()) return AppError::prompt(AppError::custom_io("NotConnected", "not a terminal"));
  RawMode raw(in_);
  const std::string hint = default_text ? paint(" (" + *default_text + ")", kDim) : std::string();
  for (;;) {
    auto line = read_line(question, hint, false);
    if (!line.ok()) return std::move(line).error();
    std::string answer = std::move(*line);
    if (answer.empty()) {
      // An empty answer takes the default if there is one, else it is accepted or asked again
      // depending on allow_empty. A default or an accepted empty answer still goes through the
      // check below.
      if (default_text) {
        answer = *default_text;
      } else if (!allow_empty) {
        continue;
      }
    }
    if (check) {
      if (auto message = check(answer)) {
        // The message goes on a line of its own below the answer. The question then appears again
        // beneath it with an empty buffer.
        if (auto w = write("\r\n" + paint("\u2718 " + *message, kRed) + "\r\n"); !w.ok()) {
          return std::move(w).error();
        }
        continue;
      }
    }
    const std::string done = "\r\x1b[2K" + paint("\u2714 ", kGreen) + paint(question, kBold) +
                              paint(" \u00b7 ", kDim) + paint(answer, kGreen) + "\r\n";
    if (auto w = write(done); !w.ok()) return std::move(w).error();
    return answer;
  }
}

Result<std::string, AppError> Prompter::password(std::string_view question) {
  if (auto t = check_terminal(); !t.ok()) return AppError::prompt(AppError::custom_io("NotConnected", "not a terminal"));
  RawMode raw(in_);
  for (;;) {
    auto line = read_line(question, "", true);
    if (!line.ok()) return std::move(line).error();
    // An empty password is not accepted; the question is simply drawn again.
    if (line->empty()) continue;
    // The answer is never echoed, not even masked by length.
    const std::string done = "\r\x1b[2K" + paint("\u2714 ", kGreen) + paint(question, kBold) +
                             paint(" \u00b7 ", kDim) + paint("********", kDim) + "\r\n";
    if (auto w = write(done); !w.ok()) return std::move(w).error();
    return std::move(*line);
  }
}

Result<std::size_t, AppError> Prompter::select(std::string_view question, const std::vector<std::string>& items) {
  if (auto t = check_terminal(); !t.ok()) return AppError::prompt(AppError::custom_io("NotConnected", "not a terminal"));
  if (items.empty()) return AppError::prompt(AppError::custom_io("InvalidInput", "no items to select from"));
  RawMode raw(in_);
  // Nothing is marked at first, and Enter is ignored until an item is, so a stray Enter cannot
  // choose one.
  std::optional<std::size_t> current;
  bool drawn = false;
  for (;;) {
    std::string frame = "\r";
    // After a frame the cursor stands on the last item, so moving up by the number of items
    // reaches the question: 3 rows for 3 items. This counts one terminal row per item.
    if (drawn) frame += "\x1b[" + std::to_string(items.size()) + "A";
    frame += "\x1b[J" + paint("? ", kYellow) + paint(question, kBold) + paint(" \u203a", kDim);
    for (std::size_t i = 0; i < items.size(); ++i) {
      frame += "\r\n";
      frame += current == i ? paint("\u276f " + items[i], kCyan) : "  " + items[i];
    }
    if (auto w = write(frame); !w.ok()) return std::move(w).error();
    drawn = true;
    auto key = read_key();
    if (!key.ok()) return std::move(key).error();
    const bool down = key->key == Key::Down || (key->key == Key::Char && key->text == "j");
    const bool up = key->key == Key::Up || (key->key == Key::Char && key->text == "k");
    if (down) {
      // The first Down marks the first item, and later ones wrap: with 3 items, (2 + 1) % 3 gives
      // 0.
      current = !current ? 0 : (*current + 1) % items.size();
    } else if (up) {
      // The first Up marks the last item. Adding the size before subtracting 1 keeps the unsigned
      // value from wrapping below zero: with 3 items, (0 + 3 - 1) % 3 gives 2.
      current = !current ? items.size() - 1 : (*current + items.size() - 1) % items.size();
    } else if (key->key == Key::Enter && current) {
      const std::string done = "\r\x1b[" + std::to_string(items.size()) + "A\x1b[J" + paint("\u2714 ", kGreen) +
                               paint(question, kBold) + paint(" \u00b7 ", kDim) + paint(items[*current], kGreen) +
                               "\r\n";
      if (auto w = write(done); !w.ok()) return std::move(w).error();
      return *current;
    }
  }
}

// A single key decides: y or n in either case, or Enter for the default, which the hint shows as
// the capital letter. Other keys are ignored without a redraw.
Result<bool, AppError> Prompter::confirm(std::string_view question, bool default_answer) {
  if (auto t = check_terminal(); !t.ok()) return AppError::prompt(AppError::custom_io("NotConnected", "not a terminal"));
  RawMode raw(in_);
  const std::string head = "\r\x1b[2K" + paint("? ", kYellow) + paint(question, kBold) +
                           paint(default_answer ? " (Y/n)" : " (y/N)", kDim) + paint(" \u203a ", kDim);
  if (auto w = write(head); !w.ok()) return std::move(w).error();
  for (;;) {
    auto key = read_key();
    if (!key.ok()) return std::move(key).error();
    std::optional<bool> answer;
    if (key->key == Key::Enter) answer = default_answer;
    if (key->key == Key::Char && (key->text == "y" || key->text == "Y")) answer = true;
    if (key->key == Key::Char && (key->text == "n" || key->text == "N")) answer = false;
    if (!answer) continue;
    const std::string done = "\r\x1b[2K" + paint("\u2714 ", kGreen) + paint(question, kBold) +
                             paint(" \u00b7 ", kDim) + paint(*answer ? "yes" : "no", kGreen) + "\r\n";
    if (auto w = write(done); !w.ok()) return std::move(w).error();
    return *answer;
  }
}

}  // namespace brenlow
