#include "common/style.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

extern "C" void ignore_signal(int) {}

// A report written while the reader is slow and a signal keeps interrupting the write
// (installed without SA_RESTART, like the worker wake-up signal) arrives whole.
TEST(StyleTest, PrintLineResumesWritesInterruptedBySignals) {
  struct sigaction action {}, previous{};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_stdout, 0);
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  ::close(fds[1]);

  // Nothing below may print until standard output is back.
  const std::string line(1 << 20, 'r');
  std::atomic<bool> written{false};
  std::thread writer([&] {
    print_line(line);
    written = true;
  });
  std::string got;
  char chunk[4096];
  while (!written.load()) {
    pthread_kill(writer.native_handle(), SIGUSR1);
    pollfd readable{fds[0], POLLIN, 0};
    if (::poll(&readable, 1, 10) != 1) continue;
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  writer.join();
  ::dup2(saved_stdout, STDOUT_FILENO);  // closes the pipe's last write end
  ::close(saved_stdout);
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) got.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(got.size(), line.size() + 1);
  EXPECT_TRUE(got == line + "\n") << "the report arrived changed";
}

}  // namespace
}  // namespace brenlow::style
