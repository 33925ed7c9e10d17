// The real executable as a child process: start-up errors, their final line and exit
// status, and plugins found beside a copy of the executable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "app/miner_process.h"
#include "common/log_capture.h"
#include "common/wait.h"
#include "miner/system_info.h"

namespace brenlow {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::kEventLimit;

struct Outcome {
  int status = -1;  // exit status, or -1 when killed
  std::string out, err;
};

// What the child's standard output is: a pipe the test reads, a pipe nobody reads, or none.
enum class Stdout { Read, Unread, Closed };

// Runs `exe` in `cwd` with standard input closed-off on /dev/null and colours off. With
// `until`, the child is killed once its standard output contains that text (or after
// kEventLimit).
Outcome run(const fs::path& exe, std::vector<std::string> args, const fs::path& cwd, const char* until = nullptr,
            const testing::Environment& env = {}, Stdout stdout_is = Stdout::Read) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    if (stdout_is == Stdout::Closed) {
      close(1);
    } else {
      dup2(out[1], 1);
    }
    dup2(err[1], 2);
    for (const int fd : {null, out[0], out[1], err[0], err[1]}) close(fd);  // the child holds no other end
    testing::exec_miner(exe, std::move(args), cwd, env);
  }
  close(out[1]);
  close(err[1]);
  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  if (stdout_is != Stdout::Read) {
    close(out[0]);
    fds[0].fd = -1;
    --open_fds;
  }
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  bool killed = false;
  while (open_fds > 0) {
    if (std::chrono::steady_clock::now() > deadline && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
    }
    if (until != nullptr && !killed && o.out.find(until) != std::string::npos) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

// The executable as a child on a pseudo-terminal that is its controlling terminal. The
// test holds the terminal's other side open too, so it can read the terminal's settings
// and the screen never sees a terminal without users.
class TerminalChild {
 public:
  // `raw`: the terminal starts raw, so keys typed in advance reach the prompts unchanged.
  // `ignored`: signals the child starts with ignored.
  TerminalChild(const fs::path& exe, std::vector<std::string> args, const fs::path& cwd, bool raw,
                const testing::Environment& env = {}, const std::vector<int>& ignored = {}) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(grantpt(master_), 0);
    EXPECT_EQ(unlockpt(master_), 0);
    const std::string slave_name = ptsname(master_);
    held_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    if (raw) {
      termios t{};
      tcgetattr(held_, &t);
      cfmakeraw(&t);
      t.c_oflag |= OPOST | ONLCR;
      tcsetattr(held_, TCSANOW, &t);
    }
    EXPECT_EQ(tcgetattr(held_, &at_start_), 0);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      const int slave = open(slave_name.c_str(), O_RDWR);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      close(master_);
      close(held_);
      const rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would leave a core file
      testing::exec_miner(exe, std::move(args), cwd, env, ignored);
    }
  }
  ~TerminalChild() {
    if (pid_ > 0 && !end_status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(held_);
    close(master_);
  }
  TerminalChild(const TerminalChild&) = delete;
  TerminalChild& operator=(const TerminalChild&) = delete;

  pid_t pid() const { return pid_; }
  // The terminal's settings before the child could change them.
  const termios& settings_at_start() const { return at_start_; }
  termios settings() const {
    termios t{};
    EXPECT_EQ(tcgetattr(held_, &t), 0);
    return t;
  }
  void type(const std::string& keys) {
    EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Reads the screen until it shows `text` `times` times (or the child has ended, or
  // kEventLimit passes); everything shown so far.
  const std::string& wait_for(const char* text, std::size_t times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
    while (std::chrono::steady_clock::now() < deadline && testing::count_in(screen_, text) < times) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) {
        if (ended()) break;  // and everything it wrote has been read
        continue;
      }
      char buf[4096];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      screen_.append(buf, static_cast<std::size_t>(n));
    }
    return screen_;
  }
  // The wait status once the child has ended (it is killed after kEventLimit).
  int wait_end() {
    if (end_status_) {
      pid_ = -1;
      return *end_status_;
    }
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + kEventLimit;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      char buf[4096];
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) (void)!read(master_, buf, sizeof buf);
    }
    pid_ = -1;
    return status;
  }

 private:
  // True once the child has ended; its status is kept for wait_end.
  bool ended() {
    int status = 0;
    if (!end_status_ && pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) end_status_ = status;
    return end_status_.has_value();
  }

  int master_ = -1;
  int held_ = -1;
  pid_t pid_ = -1;
  std::optional<int> end_status_;
  termios at_start_{};
  std::string screen_;
};

TEST(Executable, SetupAnswersStandInForTheCommandLine) {
  TempDir dir;
  // Node mode at 127.0.0.1:1, one CPU thread, everything else by default.
  const std::string keys = std::string("quarn:fromsetup\r") + "\x1b[B\x1b[B\r" + "\r" + "n" + "1\r" + "1\r" +
                           "n" + "n" + "y";
  TerminalChild child(BRENLOW_MINER_EXE, {"--version"}, dir.path, true);
  child.type(keys);
  const std::string screen = child.wait_for("Reconnecting...");
  EXPECT_NE(screen.find("Mining Address: quarn:fromsetup"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  Address: quarn:fromsetup"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  Pool: grpc://127.0.0.1:1"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Reconnecting..."), std::string::npos) << screen;
  // Debug logging was answered no: the failed connect's Debug record is shown nowhere.
  EXPECT_EQ(screen.find("[DEBUG]"), std::string::npos) << screen;
}

// Ctrl-C typed at a prompt, or a termination signal sent to the process: the terminal
// gets its echo and line mode back, then the process ends by that signal.
TEST(Executable, EndingSignalAtAPromptLeavesTheTerminalAsItWas) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    TempDir dir;
    TerminalChild child(BRENLOW_MINER_EXE, {}, dir.path, false);
    // Read before the fork: read after it, a child quick to reach its prompt had already
    // made the terminal raw.
    const termios before = child.settings_at_start();
    ASSERT_TRUE(before.c_lflag & ICANON);
    ASSERT_TRUE(before.c_lflag & ECHO);
    const std::string& screen = child.wait_for("Enter your Quarn mining address");
    ASSERT_NE(screen.find("Enter your Quarn mining address"), std::string::npos) << screen;
    child.type("quarn:");
    // The prompt's own echo of what was typed: it reads keys with the terminal raw.
    ASSERT_NE(child.wait_for("\u203a quarn:").find("\u203a quarn:"), std::string::npos) << screen;
    const termios raw = child.settings();
    ASSERT_FALSE(raw.c_lflag & (ICANON | ECHO));  // the prompt holds the terminal raw
    if (signal_number == SIGINT) {
      child.type("\x03");
    } else {
      ASSERT_EQ(kill(child.pid(), signal_number), 0);
    }
    const int status = child.wait_end();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    const termios after = child.settings();
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), before.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(after.c_iflag & ICRNL, before.c_iflag & ICRNL);
  }
}

// Signals the process was started with ignored stay ignored at a prompt: neither Ctrl-C
// nor one sent from outside ends it, and the prompt goes on with the terminal raw.
TEST(Executable, SignalsIgnoredFromTheStartStayIgnoredAtAPrompt) {
  TempDir dir;
  TerminalChild child(BRENLOW_MINER_EXE, {}, dir.path, false, {}, {SIGINT, SIGTERM, SIGHUP, SIGQUIT});
  const char* const question = "Enter your Quarn mining address";
  ASSERT_NE(child.wait_for(question).find(question), std::string::npos);
  // The prompt draws its question again once it has taken Ctrl-C as a key.
  child.type("\x03");
  ASSERT_EQ(testing::count_in(child.wait_for(question, 2), question), 2u);
  EXPECT_FALSE(child.settings().c_lflag & (ICANON | ECHO)) << "the terminal is not raw after Ctrl-C";
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ASSERT_EQ(kill(child.pid(), signal_number), 0);
  // An ignored signal is dropped when sent; a handled one would be taken before any key
  // typed after it is read.
  child.type("quarn:abc\r");
  const std::string& screen = child.wait_for("Select connection type");
  ASSERT_NE(screen.find("Select connection type"), std::string::npos) << "the prompt did not go on:\n" << screen;
  EXPECT_FALSE(child.settings().c_lflag & (ICANON | ECHO));
}

TEST(Executable, StartupErrorsEndWithTheirLineAndStatus1) {
  struct Case {
    std::vector<std::string> args;
    const char* last_line;
    bool banner;
  };
  const Case cases[] = {
      {{"--help"}, "Error: IO(Custom { kind: NotConnected, error: \"not a terminal\" })\n", false},
      {{"-a", "quarn:"}, "Error: IO(Custom { kind: NotConnected, error: \"not a terminal\" })\n", false},
      // An empty node address asks for the settings again.
      {{"-a", "quarn:abc", "-s", ""}, "Error: IO(Custom { kind: NotConnected, error: \"not a terminal\" })\n", false},
      {{"-a", "quarn:abc", "--stratum-server", "pool"},
       "Error: Custom { kind: InvalidInput, error: \"Stratum worker name is required when using a stratum pool\" }\n",
       false},
      {{"-a", "quarn:abc"}, "Error: \"No workers specified\"\n", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const Outcome o = run(BRENLOW_MINER_EXE, c.args, dir.path);
    EXPECT_EQ(o.status, 1) << c.last_line;
    EXPECT_TRUE(o.err.ends_with(c.last_line)) << o.err;
    EXPECT_EQ(o.out.find("  Pool: grpc://127.0.0.1:7110\n") != std::string::npos, c.banner) << o.out;
  }
}

// Standard output closed, or a pipe that nobody reads: start-up goes on to its own end.
// Closed, it is opened on /dev/null, so the banner goes nowhere, never into the log file
// that would take its place; a write to the unread pipe fails and ends nothing.
TEST(Executable, StandardOutputClosedOrUnread) {
  for (const Stdout stdout_is : {Stdout::Closed, Stdout::Unread}) {
    SCOPED_TRACE(stdout_is == Stdout::Closed ? "closed" : "unread pipe");
    TempDir dir;
    const Outcome o = run(BRENLOW_MINER_EXE, {"-a", "quarn:abc"}, dir.path, nullptr, {}, stdout_is);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.ends_with("Error: \"No workers specified\"\n")) << o.err;
    const std::string log = testing::read_file(dir.path / "debug.log");
    EXPECT_NE(log.find("[ERROR] No workers specified."), std::string::npos) << log;
    EXPECT_EQ(log.find("Brenlow-Miner"), std::string::npos) << log;
  }
}

TEST(Executable, NoWorkersLogsWhy) {
  TempDir dir;
  const Outcome o = run(BRENLOW_MINER_EXE, {"-a", "quarn:abc", "--cuda-disable"}, dir.path);
  EXPECT_EQ(o.status, 1);
  for (const char* record :
       {"[ERROR] No workers specified. Please specify at least one worker (CPU or GPU).\n",
        "[ERROR] CUDA disable: true, OpenCL AMD disable: false\n", "[ERROR] Plugins detected: []\n",
        "[ERROR] Arguments passed to PluginManager: [\"brenlow-miner\", \"--mining-address\", \"quarn:abc\", "
        "\"--cuda-disable\", \"--opencl-workload=128\", \"--opencl-nonce-gen=lean\"]\n",
        "[ERROR] Recommendation: Enable debug logging (--debug) to inspect PluginManager behavior.\n"}) {
    EXPECT_NE(o.err.find(record), std::string::npos) << record;
  }
  // The same records reach debug.log.
  EXPECT_TRUE(fs::exists(dir.path / "debug.log"));
  EXPECT_GT(fs::file_size(dir.path / "debug.log"), 0u);
}

TEST(Executable, LogFileThatCannotBeCreated) {
  TempDir dir;
  fs::create_directory(dir.path / "debug.log");
  const Outcome o = run(BRENLOW_MINER_EXE, {"-a", "quarn:abc", "-t", "1"}, dir.path);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.ends_with("Error: Os { code: 21, kind: IsADirectory, message: \"Is a directory\" }\n")) << o.err;
  EXPECT_EQ(o.out.find("Brenlow-Miner"), std::string::npos);
}

TEST(Executable, PluginsBesideTheExecutable) {
  TempDir dir;
  const fs::path exe = dir.path / "brenlow-miner";
  fs::copy_file(BRENLOW_MINER_EXE, exe);
  fs::copy_file(BRENLOW_SOFTWARE_GPU_PLUGIN, dir.path / "libquarncuda.so");
  fs::copy_file(BRENLOW_CREATE_FAILS_PLUGIN, dir.path / "libquarnopencl.so");
  fs::create_directory(dir.path / "work");

  // The software GPU counts as a worker, so start-up reaches the reconnect loop.
  const Outcome running = run(exe, {"-a", "quarn:abc", "-s", "127.0.0.1:1"}, dir.path / "work", "Reconnecting...");
  EXPECT_NE(running.out.find("Reconnecting...\n"), std::string::npos) << running.out << running.err;
  EXPECT_NE(running.err.find("WARNING: Failed loading plugin " + (dir.path / "libquarnopencl.so").string() +
                             " (ignore if you do not intend to use): software GPU entry refused to start"),
            std::string::npos)
      << running.err;
  EXPECT_EQ(running.err.find("No workers specified"), std::string::npos);

  // Disabled, it counts none.
  const Outcome disabled = run(exe, {"-a", "quarn:abc", "--cuda-disable"}, dir.path / "work");
  EXPECT_EQ(disabled.status, 1);
  EXPECT_TRUE(disabled.err.ends_with("Error: \"No workers specified\"\n"));
  EXPECT_NE(disabled.err.find("Plugins detected: [\""), std::string::npos);
}

// A directory name that is not UTF-8 text still names where the plugins are; the
// working directory is never searched, whatever lies there.
TEST(Executable, PluginsOnlyBesideTheExecutableEvenUnderANonUtf8Name) {
  TempDir dir;
  const fs::path bin = dir.path / "bin\xff\xfe";
  fs::create_directory(bin);
  const fs::path exe = bin / "brenlow-miner";
  fs::copy_file(BRENLOW_MINER_EXE, exe);
  const fs::path work = dir.path / "work";
  fs::create_directory(work);
  fs::copy_file(BRENLOW_SOFTWARE_GPU_PLUGIN, work / "libquarncuda.so");
  fs::copy_file(BRENLOW_CREATE_FAILS_PLUGIN, work / "libquarnopencl.so");

  const Outcome none = run(exe, {"-a", "quarn:abc"}, work);
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.err.ends_with("Error: \"No workers specified\"\n")) << none.err;
  EXPECT_NE(none.err.find("[ERROR] Plugins detected: []\n"), std::string::npos) << none.err;
  EXPECT_EQ(none.err.find("WARNING"), std::string::npos) << none.err;

  fs::copy_file(BRENLOW_SOFTWARE_GPU_PLUGIN, bin / "libquarncuda.so");
  const Outcome listed = run(exe, {"-a", "quarn:abc", "--cuda-disable"}, work);
  EXPECT_NE(listed.err.find("[ERROR] Plugins detected: [\"" + (bin / "libquarncuda.so").string() + "\"]\n"),
            std::string::npos)
      << listed.err;
  const Outcome running = run(exe, {"-a", "quarn:abc", "-s", "127.0.0.1:1"}, work, "Reconnecting...");
  EXPECT_NE(running.out.find("Reconnecting...\n"), std::string::npos) << running.out << running.err;
  EXPECT_EQ(running.err.find("WARNING"), std::string::npos) << running.err;
}

// The runtime's worker threads: as many as the environment says, else one per usable
// CPU. At the first prompt the process has only the main thread besides them.
TEST(Executable, RuntimeThreadsFromTheEnvironment) {
  auto threads_at_prompt = [](const testing::Environment& env) {
    TempDir dir;
    TerminalChild child(BRENLOW_MINER_EXE, {}, dir.path, false, env);
    const std::string& screen = child.wait_for("Enter your Quarn mining address");
    EXPECT_NE(screen.find("Enter your Quarn mining address"), std::string::npos) << screen;
    std::size_t tasks = 0;
    for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/task")) {
      ++tasks;
    }
    return tasks;
  };
  EXPECT_EQ(threads_at_prompt({{"BRENLOW_RUNTIME_THREADS", "3"}}), 1u + 3u);
  EXPECT_EQ(threads_at_prompt({{"BRENLOW_RUNTIME_THREADS", "+1"}}), 1u + 1u);
  EXPECT_EQ(threads_at_prompt({}), 1u + usable_cpu_count());
}

TEST(Executable, BadRuntimeThreadsSettingEndsTheProcessFirst) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "(cannot parse integer from empty string)"},
      {"0", "not \"0\"\n"},
      {"-2", "(invalid digit found in string)"},
      {"four", "(invalid digit found in string)"},
      {" 4", "(invalid digit found in string)"},
      {"4\n", "(invalid digit found in string)"},
      {"65536", "(number too large to fit in target type)"},
      {"18446744073709551617", "(number too large to fit in target type)"},
  };
  for (const auto& [value, reason] : cases) {
    TempDir dir;
    const Outcome o = run(BRENLOW_MINER_EXE, {"-a", "quarn:abc", "-t", "1"}, dir.path, nullptr,
                          {{"BRENLOW_RUNTIME_THREADS", value}});
    EXPECT_EQ(o.status, 1) << value;
    EXPECT_TRUE(o.err.starts_with("fatal: BRENLOW_RUNTIME_THREADS must be a whole number from 1 to 65535, not "))
        << o.err;
    EXPECT_NE(o.err.find(reason), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;  // nothing else is written
    EXPECT_EQ(o.out, "") << value;
    EXPECT_FALSE(fs::exists(dir.path / "debug.log")) << value;
  }
}

}  // namespace
}  // namespace brenlow
