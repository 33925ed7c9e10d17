/*
 * Runs the interactive setup in-process against a pseudo-terminal and checks the options it
 * returns, the plain lines it prints and what its prompts draw. Keys for a whole session are
 * queued in the terminal before the setup starts, so each key string has to follow the order of
 * the questions exactly. Output is captured in two places: prompts draw on the terminal, where a
 * background thread collects the bytes, while headings and summaries go to an in-memory stream.
 * The remaining cases cover answers that end the setup, input that is no terminal, a terminal that
 * hangs up mid-answer, and the suggested thread count.
 */
#include "app/interactive_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/wait.h"

namespace brenlow {
namespace {

using testing::kEventLimit;

// The escape sequence of the arrow-down key. A list starts with nothing highlighted, so one press
// marks the first entry (pool) and two presses the second (node).
constexpr const char* kDown = "\x1b[B";

// A pseudo-terminal whose keys are typed in advance; everything drawn on it is kept.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    // Raw mode also turns off the terminal's own echo, so `drawn_` holds only what the prompts
    // draw. The checks that a password never appears depend on this.
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);  // keys reach the prompts byte for byte, whatever mode a prompt is in
    tcsetattr(slave_, TCSANOW, &t);
    // Reading all the time keeps the terminal's output buffer from filling up, which would block a
    // prompt in its write. The loop ends when the read fails after the last slave descriptor is
    // closed.
    drain_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        drawn_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
    });
  }
  ~Pty() { finish(); }
  void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
  int slave() const { return slave_; }
  // True once the screen shows `text` (false after kEventLimit).
  bool wait_drawn(const std::string& text) {
    // The predicate is tested before the first wait, so text drawn earlier counts too.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventLimit, [&] { return drawn_.find(text) != std::string::npos; });
  }
  // Everything drawn, once the terminal is closed.
  const std::string& finish() {
    // The order matters: closing the slave ends the drain thread's read, the join waits for the
    // last bytes, and only then may the master go. After the join `drawn_` needs no lock. A second
    // call, such as the destructor's, finds `slave_` at -1 and just returns the text.
    if (slave_ >= 0) {
      close(slave_);
      slave_ = -1;
      drain_.join();
      close(master_);
    }
    return drawn_;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::thread drain_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string drawn_;
};

// A FILE that writes to memory. `buffer` and `size` must be declared before `file`, whose
// initialiser hands their addresses to the stream.
struct Lines {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* file = open_memstream(&buffer, &size);
  ~Lines() {
    // Closing still writes to the buffer, so it comes before the free; the stream leaves that
    // memory to its caller.
    if (file) fclose(file);
    free(buffer);
  }
  std::string text() {
    // `buffer` and `size` are only brought up to date by a flush or close.
    fflush(file);
    return std::string(buffer, size);
  }
};

// Queues the keys, then runs the setup to its end on the calling thread. The default of 8 CPUs is
// what the thread counts expected below are worked out from.
Result<CliOptions, AppError> run(Pty& pty, Lines& lines, const std::vector<std::string>& paths, const std::string& keys,
                                 std::uint16_t cpus = 8) {
  pty.type(keys);
  Prompter prompter(pty.slave(), pty.slave(), false);
  return run_interactive_setup(SetupTerminal{lines.file, &prompter, cpus, false}, paths);
}

// Only the names matter here, as they decide which GPU kinds are offered; the tests create no such
// files.
const std::vector<std::string> kBothPlugins = {"/opt/m/libquarncuda.so", "/opt/m/libquarnopencl.so"};

TEST(InteractiveSetup, PoolPassRejectedThenNodePass) {
  Pty pty;
  Lines lines;
  std::string keys;
  // Pass 1: pool mode with a password, GPUs off, too many threads, then "no".
  keys += "\r" "quarn:\r" "quarn:first\r";
  // The first Enter is ignored, the arrow marks pool mode and the second Enter takes it.
  keys += "\r" + std::string(kDown) + "\r";  // Enter before a highlight does nothing
  // Default server and port, worker "w1", then a password: DEL erases the "x", so the answer is
  // "secret".
  keys += "\r" "\r" "w1\r" "y" "secrex\x7ft\r";
  keys += "n" "100\r" "\r\r" "n";
  // Pass 2: node mode on testnet, both GPU kinds on without customising.
  keys += "quarn:second\r" + std::string(kDown) + kDown + "\r";
  keys += "\r" "y" "\r";
  keys += "\r\r\r\r\r" "\r";
  keys += "n" "y" "y";
  auto o = run(pty, lines, kBothPlugins, keys);
  ASSERT_TRUE(o.ok()) << o.error().debug;
  EXPECT_EQ(o->mining_address, "quarn:second");
  EXPECT_EQ(o->quarn_address, "grpc://127.0.0.1:7210");
  EXPECT_EQ(o->port, 7210);
  EXPECT_TRUE(o->testnet);
  // Nothing answered in the rejected first pass may survive into the result.
  EXPECT_FALSE(o->stratum_server || o->stratum_port || o->stratum_worker || o->stratum_password);
  EXPECT_FALSE(o->cuda_disable);
  EXPECT_FALSE(o->opencl_amd_disable);
  // Both GPU kinds are on, so the default is 8 - 2 - 2 = 4.
  EXPECT_EQ(o->num_threads, 4);
  EXPECT_FALSE(o->mine_when_not_synced);
  EXPECT_TRUE(o->debug);

  const std::string out = lines.text();
  EXPECT_EQ(out.rfind("\r\x1b[2J\r\x1b[H" + std::string(61, '=') + "\n\n Welcome to Quarn-Miner v3.0.0\n\n", 0), 0u);
  EXPECT_NE(out.find("Warning: Specified threads (100) exceed available (8). Using 8.\n\n"), std::string::npos);
  EXPECT_NE(out.find("Connection: stratum+tcp://pool.example.com:6969\n\n"), std::string::npos);
  EXPECT_NE(out.find("GPU Mining: Disabled\n\nCUDA Enabled: false\n\nOpenCL Enabled: false\n\nCPU Threads: 8\n\n"),
            std::string::npos);
  EXPECT_NE(out.find("Restarting configuration...\n\n"), std::string::npos);
  EXPECT_NE(out.find("Connection: grpc://127.0.0.1:7210\n\nGPU Mining: Enabled\n\n"), std::string::npos);
  EXPECT_EQ(out.find("secret"), std::string::npos);

  const std::string& drawn = pty.finish();
  EXPECT_NE(drawn.find("Mining address must start with 'quarn:' and have a valid address"), std::string::npos);
  EXPECT_NE(drawn.find("Enter Quarn node port (default: 7210)"), std::string::npos);
  EXPECT_NE(drawn.find("Enter number of CPU threads (default: 4, max: 8)"), std::string::npos);
  EXPECT_EQ(drawn.find("secret"), std::string::npos);
  // The shorter text also catches a password drawn while it was still being typed.
  EXPECT_EQ(drawn.find("secre"), std::string::npos);
}

TEST(InteractiveSetup, CudaCustomisedWithEmptyAnswers) {
  Pty pty;
  Lines lines;
  std::string keys = "quarn:abc\r" + std::string(kDown) + "\r" "\r" "\r" "w\r" "\r";
  // Enter accepts both GPU questions and "y" opens the CUDA settings, where empty answers keep the
  // defaults.
  keys += "\r\r" "y" "\r\r\r\r\r" "\r\r" + std::string(kDown) + kDown + "\r";  // xoshiro
  keys += "\r" "\r\r" "\r";
  auto o = run(pty, lines, {"/opt/m/libquarncuda.so"}, keys);
  ASSERT_TRUE(o.ok()) << o.error().debug;
  EXPECT_EQ(o->stratum_server, "pool.example.com");
  EXPECT_EQ(o->stratum_port, 6969);
  EXPECT_EQ(o->stratum_worker, "w");
  EXPECT_FALSE(o->stratum_password);
  EXPECT_EQ(o->quarn_address, "stratum+tcp://pool.example.com:6969");
  EXPECT_FALSE(o->cuda_disable);
  // Only the CUDA plugin was listed, so OpenCL ends up disabled without a question.
  EXPECT_TRUE(o->opencl_amd_disable);
  EXPECT_FALSE(o->cuda_device);
  EXPECT_EQ(o->cuda_lock_core_clocks, "0");
  EXPECT_EQ(o->cuda_lock_mem_clocks, "0");
  EXPECT_EQ(o->cuda_power_limits, "0");
  EXPECT_EQ(o->cuda_workload, 128u);
  EXPECT_EQ(o->cuda_nonce_gen, "xoshiro");
  EXPECT_EQ(o->num_threads, 6);
}

TEST(InteractiveSetup, NumberAnswersThatEndTheSetup) {
  struct Case {
    std::string keys;
    const char* error;
  };
  // Each key string stops at the bad number, so the setup has to return there instead of asking
  // again. 70000 is above 65535, the highest port. With no plugins listed, the thread question
  // directly follows the port.
  const Case cases[] = {
      {"quarn:abc\r" + std::string(kDown) + kDown + "\r" "\r" "n" "70000\r", "Invalid port"},
      {"quarn:abc\r" + std::string(kDown) + "\r" "\r" "abc\r", "Invalid stratum port"},
      {"quarn:abc\r" + std::string(kDown) + kDown + "\r" "\r\r\r" "x\r", "Invalid number of threads"},
  };
  for (const auto& c : cases) {
    Pty pty;
    Lines lines;
    auto o = run(pty, lines, {}, c.keys);
    ASSERT_FALSE(o.ok()) << c.error;
    EXPECT_EQ(o.error().message, c.error);
    EXPECT_EQ(o.error().debug, quoted_text(c.error));
  }
}

TEST(InteractiveSetup, NotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Lines lines;
  Prompter prompter(fds[0], fds[1], false);
  auto o = run_interactive_setup(SetupTerminal{lines.file, &prompter, 8, false}, {});
  close(fds[0]);
  close(fds[1]);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().debug, "IO(Custom { kind: NotConnected, error: \"not a terminal\" })");
  const std::string out = lines.text();
  // The error comes from the first prompt, so the introduction and the first heading are already
  // printed, and nothing follows them.
  EXPECT_NE(out.find("Let's get started!\n\n\n\n[1/4] Mining Address Configuration\n\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("It must start with 'quarn:'.\n\n"));
}

TEST(InteractiveSetup, HangUpIsAnError) {
  Pty screen;
  Lines lines;
  // Keys come from a second terminal whose other side goes away mid-answer.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int keys = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(keys, 0);
  termios t{};
  tcgetattr(keys, &t);
  cfmakeraw(&t);
  tcsetattr(keys, TCSANOW, &t);
  ASSERT_EQ(write(master, "quarn:ab", 8), 8);
  // The hang-up comes once the prompt has echoed every key typed, so mid-answer.
  bool answer_shown = false;
  // If the echo never shows, the wait times out and the master is closed all the same, so the
  // setup still ends and the test fails on `answer_shown`.
  std::thread hang_up([&] {
    answer_shown = screen.wait_drawn("\u203a quarn:ab");
    close(master);
  });
  Prompter prompter(keys, screen.slave(), false);
  auto o = run_interactive_setup(SetupTerminal{lines.file, &prompter, 8, false}, {});
  // `answer_shown` is written by the other thread and may be read only after this join.
  hang_up.join();
  close(keys);
  EXPECT_TRUE(answer_shown);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().debug.rfind("IO(", 0), 0u) << o.error().debug;
}

// The flags mean that CUDA or OpenCL is disabled. Each kind left enabled takes two threads: of 8,
// both leave 4 and one leaves 6. A result below zero becomes 0, as with 3 - 4 or 1 - 2.
TEST(InteractiveSetup, SuggestedThreads) {
  EXPECT_EQ(suggested_cpu_threads(8, false, false), 4);
  EXPECT_EQ(suggested_cpu_threads(3, false, false), 0);
  EXPECT_EQ(suggested_cpu_threads(8, true, false), 6);
  EXPECT_EQ(suggested_cpu_threads(8, false, true), 6);
  EXPECT_EQ(suggested_cpu_threads(8, true, true), 8);
  EXPECT_EQ(suggested_cpu_threads(1, true, false), 0);
}

}  // namespace
}  // namespace brenlow
