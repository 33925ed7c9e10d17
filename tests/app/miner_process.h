#pragma once
// The real executable as a child process with its output in files, for end-to-end tests.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace brenlow::testing {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/brenlow_e2e_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// In a forked child whose standard streams are set: gives the ending signals their default
// action with nothing blocked, goes to `cwd`, turns colours off, sets `env`, and becomes
// `exe` with `args`. An ignored signal and the mask survive exec, and a test run as a
// background job of a script has SIGINT and SIGQUIT ignored, which the miner rightly keeps;
// the child starts as a shell's foreground command would, whatever started the test, or
// with the `ignored` signals ignored, as a shell's `trap '' SIGNAL` would leave them.
[[noreturn]] inline void exec_miner(const fs::path& exe, std::vector<std::string> args, const fs::path& cwd,
                                    const Environment& env = {}, const std::vector<int>& ignored = {}) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (::signal(signal_number, SIG_DFL) == SIG_ERR) _exit(127);
  }
  for (const int signal_number : ignored) {
    if (::signal(signal_number, SIG_IGN) == SIG_ERR) _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) _exit(127);
  if (chdir(cwd.c_str()) != 0) _exit(127);
  setenv("NO_COLOR", "1", 1);
  unsetenv("CLICOLOR_FORCE");
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  args.insert(args.begin(), exe.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(exe.c_str(), argv.data());
  _exit(127);
}

// The executable as a child with its output in files; killed when the test is done.
class Miner {
 public:
  Miner(const fs::path& exe, std::vector<std::string> args, const fs::path& cwd) : cwd_(cwd) {
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDONLY);
      const int out = open((cwd / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open((cwd / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, 0);
      dup2(out, 1);
      dup2(err, 2);
      exec_miner(exe, std::move(args), cwd);
    }
  }
  ~Miner() { stop(); }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(cwd_ / "stdout.txt"); }
  std::string log() const { return read_file(cwd_ / "debug.log"); }

 private:
  fs::path cwd_;
  pid_t pid_ = -1;
};

}  // namespace brenlow::testing
