#include "app/interactive_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "common/wait.h"

namespace brenlow {
namespace {

using testing::kEventLimit;

// The escape sequence of the arrow-down key. A list starts with nothing highlighted, so one press
// marks the first entry (pool) and two presses the second (node).
constexpr const char* kDown = "\x1b[B";

// Two pseudo-terminals, as a prompt sees its terminal: one gives the keys, typed by the
// test (in advance, unless the terminal starts in its usual line mode), the other keeps
// everything drawn on it.
class Pty {
 public:
  explicit Pty(bool raw_keys = true) {
    int keys_master = -1;
    open_pair(keys_master, keys_);
    keys_master_ = keys_master;
    screen_name_ = open_pair(screen_master_, screen_);
    termios t{};
    if (raw_keys) {
      tcgetattr(keys_, &t);
      cfmakeraw(&t);  // keys reach the prompts byte for byte, whatever mode a prompt is in
      tcsetattr(keys_, TCSANOW, &t);
    }
    tcgetattr(screen_, &t);
    cfmakeraw(&t);  // drawn as written
    tcsetattr(screen_, TCSANOW, &t);
    drain_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = read(screen_master_, buf, sizeof buf);
        std::lock_guard lock(mutex_);
        if (n <= 0) {
          closed_ = true;
          changed_.notify_all();
          break;
        }
        drawn_.append(buf, static_cast<std::size_t>(n));
        changed_.notify_all();
      }
    });
  }
  ~Pty() {
    finish();
    hang_up();
    close(keys_);
  }
  void type(const std::string& keys) {
    ASSERT_EQ(write(keys_master_, keys.data(), keys.size()), (ssize_t)keys.size());
  }
  // The terminal's user goes away: a prompt's read ends, and keys not yet read are lost.
  // Any thread may call it.
  void hang_up() {
    const int master = keys_master_.exchange(-1);
    if (master >= 0) close(master);
  }
  int keys() const { return keys_; }
  int screen() const { return screen_; }
  const std::string& screen_name() const { return screen_name_; }
  // True once the screen shows `text` (false after kEventLimit).
  bool wait_drawn(const std::string& text) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventLimit, [&] { return drawn_.find(text) != std::string::npos; });
  }
  // A copy of the screen once `ready(screen)` holds; nothing once the screen is closed
  // or after kEventLimit.
  template <typename Ready>
  std::optional<std::string> screen_when(Ready ready) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kEventLimit, [&] { return closed_ || ready(drawn_); });
    if (!ready(drawn_)) return std::nullopt;
    return drawn_;
  }
  // Runs `ask`, which reads keys from this terminal. One still waiting for keys after
  // kEventLimit has asked for more than were typed: the terminal hangs up, so it ends.
  template <typename Ask>
  auto answer(Ask ask) {
    auto asked = std::async(std::launch::async, std::move(ask));
    if (asked.wait_for(kEventLimit) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting for keys after every typed one was given";
      hang_up();
    }
    return asked.get();
  }
  // Everything drawn, once the screen is closed.
  const std::string& finish() {
    if (screen_ >= 0) {
      close(screen_);
      screen_ = -1;
      drain_.join();
      close(screen_master_);
    }
    return drawn_;
  }

 private:
  // Opens a pseudo-terminal; returns its name.
  static std::string open_pair(int& master, int& slave) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    std::string name = ptsname(master);
    slave = open(name.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave, 0);
    return name;
  }

  std::atomic<int> keys_master_ = -1;
  int keys_ = -1, screen_master_ = -1, screen_ = -1;
  std::string screen_name_;
  std::thread drain_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string drawn_;
  bool closed_ = false;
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

Result<CliOptions, AppError> run(Pty& pty, Lines& lines, const std::vector<std::string>& paths, const std::string& keys,
                                 std::uint16_t cpus = 8) {
  pty.type(keys);
  Prompter prompter(pty.keys(), pty.screen(), false);
  return pty.answer([&] { return run_interactive_setup(SetupTerminal{lines.file, &prompter, cpus, false}, paths); });
}

// Only the names matter here, as they decide which GPU kinds are offered; the tests create no such
// files.
const std::vector<std::string> kBothPlugins = {"/opt/m/libquarncuda.so", "/opt/m/libquarnopencl.so"};

// One step of a conversation with the setup: the question due next and the keys typed once
// it is drawn.
struct Turn {
  std::string question;
  std::string keys;
};

// Plays `turns` as the setup asks them. A question other than the one due, or one more
// after the last, hangs the terminal up at once, so the setup ends instead of waiting.
void converse(Pty& pty, const std::vector<Turn>& turns) {
  constexpr auto npos = std::string::npos;
  std::size_t from = 0;  // just past the last answer shown
  for (const auto& turn : turns) {
    // A prompt is drawn as "? " + question + its hint + " ›".
    std::size_t head = npos, end = npos;
    auto screen = pty.screen_when([&](const std::string& s) {
      head = s.find("? ", from);
      end = head == npos ? npos : s.find(" \u203a", head);
      return end != npos;
    });
    if (!screen) {
      ADD_FAILURE() << "\"" << turn.question << "\" was not asked";
      break;
    }
    const std::string asked = screen->substr(head + 2, end - head - 2);
    if (asked != turn.question && !asked.starts_with(turn.question + " (")) {
      ADD_FAILURE() << "the setup asked \"" << asked << "\" where \"" << turn.question << "\" was due";
      break;
    }
    pty.type(turn.keys);
    const std::string shown = "\u2714 " + turn.question + " \u00b7 ";
    screen = pty.screen_when([&](const std::string& s) {
      const std::size_t at = s.find(shown, head);
      from = at == npos ? npos : s.find("\r\n", at);
      return from != npos;
    });
    if (!screen) {
      ADD_FAILURE() << "\"" << turn.question << "\" took no answer from " << ::testing::PrintToString(turn.keys);
      break;
    }
    from += 2;
  }
  pty.hang_up();
}

// Every field of a record, one per line, absent ones said so.
std::string record_text(const CliOptions& o) {
  const auto opt = [](const auto& v) -> std::string {
    if (!v) return "absent";
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      return "\"" + *v + "\"";
    } else {
      return std::to_string(*v);
    }
  };
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  std::string t;
  const auto add = [&](const char* name, const std::string& value) { t += std::string(name) + " " + value + "\n"; };
  add("mining_address", "\"" + o.mining_address + "\"");
  add("quarn_address", "\"" + o.quarn_address + "\"");
  add("port", opt(o.port));
  add("testnet", flag(o.testnet));
  add("stratum_server", opt(o.stratum_server));
  add("stratum_port", opt(o.stratum_port));
  add("stratum_worker", opt(o.stratum_worker));
  add("stratum_password", opt(o.stratum_password));
  add("cuda_disable", flag(o.cuda_disable));
  add("cuda_device", opt(o.cuda_device));
  add("cuda_workload", std::to_string(o.cuda_workload));
  add("cuda_lock_core_clocks", opt(o.cuda_lock_core_clocks));
  add("cuda_lock_mem_clocks", opt(o.cuda_lock_mem_clocks));
  add("cuda_power_limits", opt(o.cuda_power_limits));
  add("cuda_no_blocking_sync", flag(o.cuda_no_blocking_sync));
  add("cuda_workload_absolute", flag(o.cuda_workload_absolute));
  add("cuda_nonce_gen", "\"" + o.cuda_nonce_gen + "\"");
  add("opencl_amd_disable", flag(o.opencl_amd_disable));
  add("opencl_platform", opt(o.opencl_platform));
  add("opencl_device", opt(o.opencl_device));
  add("opencl_workload", std::to_string(o.opencl_workload));
  add("opencl_no_amd_binary", flag(o.opencl_no_amd_binary));
  add("opencl_workload_absolute", flag(o.opencl_workload_absolute));
  add("opencl_nonce_gen", "\"" + o.opencl_nonce_gen + "\"");
  add("num_threads", opt(o.num_threads));
  add("mine_when_not_synced", flag(o.mine_when_not_synced));
  add("debug", flag(o.debug));
  return t;
}

TEST(InteractiveSetup, PoolPassRejectedThenNodePass) {
  Pty pty;
  Lines lines;
  std::string keys;
  // Pass 1: pool mode with a password, GPUs off, too many threads, then "no".
  keys += "\r" "quarn:\r" "quarn:first\r";
  keys += "\r" + std::string(kDown) + "\r";  // Enter before a highlight does nothing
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
  EXPECT_FALSE(o->stratum_server || o->stratum_port || o->stratum_worker || o->stratum_password);
  EXPECT_FALSE(o->cuda_disable);
  EXPECT_FALSE(o->opencl_amd_disable);
  EXPECT_EQ(o->num_threads, 4);
  EXPECT_FALSE(o->mine_when_not_synced);
  EXPECT_TRUE(o->debug);
  // GPU settings not customised keep the command line's defaults.
  EXPECT_EQ(o->cuda_workload, 128u);
  EXPECT_EQ(o->opencl_workload, 128u);
  EXPECT_EQ(o->cuda_nonce_gen, "lean");
  EXPECT_EQ(o->opencl_nonce_gen, "lean");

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
  EXPECT_EQ(drawn.find("secre"), std::string::npos);
}

// One pass of the setup played as a conversation, with the record it must return and the
// summary it must write (the lines after "Configuration Summary").
struct Pass {
  const char* name;
  std::vector<Turn> turns;
  const char* record;
  const char* summary;
};

void check_pass(const Pass& pass) {
  SCOPED_TRACE(pass.name);
  Pty pty;
  Lines lines;
  Prompter prompter(pty.keys(), pty.screen(), false);
  std::thread user([&] { converse(pty, pass.turns); });
  auto o = pty.answer([&] { return run_interactive_setup(SetupTerminal{lines.file, &prompter, 8, false}, kBothPlugins); });
  pty.finish();  // a setup that ended early leaves the user no question to wait for
  user.join();
  ASSERT_TRUE(o.ok()) << o.error().debug;
  EXPECT_EQ(record_text(*o), pass.record);
  const std::string out = lines.text();
  EXPECT_TRUE(out.ends_with(std::string("Configuration Summary\n\n") + pass.summary)) << out;
}

const std::string kGpuQuestion =
    "Enable GPU mining? (Detected plugins: /opt/m/libquarncuda.so, /opt/m/libquarnopencl.so)";
const std::string kFinalQuestion = "Is this configuration correct? (Select 'No' to restart configuration)";

// A user who presses Enter at every question that has a default: each yes/no question
// takes its default, seen in the record and in the summary. One pass takes the pool and
// keeps the GPU defaults; the other takes the node and customises both GPU kinds, so
// every yes/no question of the setup is answered with Enter in one of them.
TEST(InteractiveSetup, EnterTakesEveryDefault) {
  const std::string down = kDown;
  const std::vector<Turn> tail = {
      {"Enter number of CPU threads (default: 4, max: 8)", "\r"},
      {"Mine even when not synced? (default: no)", "\r"},
      {"Enable debug logging for detailed output? (default: no)", "\r"},
      {kFinalQuestion, "\r"},
  };
  const auto with_tail = [&](std::vector<Turn> turns) {
    turns.insert(turns.end(), tail.begin(), tail.end());
    return turns;
  };
  const Pass passes[] = {
      {"pool, GPU settings as they come",
       with_tail({{"Enter your Quarn mining address", "quarn:enter\r"},
                  {"Select connection type", down + "\r"},
                  {"Enter stratum pool server address (e.g., pool.example.com)", "\r"},
                  {"Enter stratum pool port (default: 6969)", "\r"},
                  {"Enter stratum worker name (e.g., worker1)", "w1\r"},
                  {"Do you want to set a stratum password?", "\r"},
                  {kGpuQuestion, "\r"},
                  {"Enable CUDA for NVIDIA GPUs?", "\r"},
                  {"Customize CUDA settings?", "\r"},
                  {"Enable OpenCL for AMD GPUs or other devices?", "\r"},
                  {"Customize OpenCL settings?", "\r"}}),
       "mining_address \"quarn:enter\"\n"
       "quarn_address \"stratum+tcp://pool.example.com:6969\"\n"
       "port absent\n"
       "testnet false\n"
       "stratum_server \"pool.example.com\"\n"
       "stratum_port 6969\n"
       "stratum_worker \"w1\"\n"
       "stratum_password absent\n"
       "cuda_disable false\n"
       "cuda_device absent\n"
       "cuda_workload 128\n"
       "cuda_lock_core_clocks absent\n"
       "cuda_lock_mem_clocks absent\n"
       "cuda_power_limits absent\n"
       "cuda_no_blocking_sync false\n"
       "cuda_workload_absolute false\n"
       "cuda_nonce_gen \"lean\"\n"
       "opencl_amd_disable false\n"
       "opencl_platform absent\n"
       "opencl_device absent\n"
       "opencl_workload 128\n"
       "opencl_no_amd_binary false\n"
       "opencl_workload_absolute false\n"
       "opencl_nonce_gen \"lean\"\n"
       "num_threads 4\n"
       "mine_when_not_synced false\n"
       "debug false\n",
       "Mining Address: quarn:enter\n\n"
       "Connection: stratum+tcp://pool.example.com:6969\n\n"
       "GPU Mining: Enabled\n\n"
       "CUDA Enabled: true\n\n"
       "OpenCL Enabled: true\n\n"
       "CPU Threads: 4\n\n"
       "Mine When Not Synced: false\n\n"
       "Debug Logging: false\n\n"},
      {"node, both GPU kinds customised",
       with_tail({{"Enter your Quarn mining address", "quarn:enter\r"},
                  {"Select connection type", down + down + "\r"},
                  {"Enter Quarn node address (e.g., 127.0.0.1)", "\r"},
                  {"Use testnet? (default: no)", "\r"},
                  {"Enter Quarn node port (default: 7110)", "\r"},
                  {kGpuQuestion, "\r"},
                  {"Enable CUDA for NVIDIA GPUs?", "\r"},
                  {"Customize CUDA settings?", "y"},
                  {"Enter CUDA device IDs (e.g., 0,1,2 or empty for all)", "\r"},
                  {"Enter CUDA workload (nonce ratio, default: 128)", "\r"},
                  {"Enter CUDA core clock locks (e.g., ,1200, or empty for default: 0)", "\r"},
                  {"Enter CUDA memory clock locks (e.g., ,810, or empty for default: 0)", "\r"},
                  {"Enter CUDA power limits (e.g., ,150, or empty for default: 0)", "\r"},
                  {"Enable CUDA no-blocking sync? (Higher CPU usage, fewer red blocks)", "\r"},
                  {"Use absolute CUDA workload values instead of ratio?", "\r"},
                  {"Select CUDA nonce generation method", down + "\r"},
                  {"Enable OpenCL for AMD GPUs or other devices?", "\r"},
                  {"Customize OpenCL settings?", "y"},
                  {"Disable AMD-specific OpenCL mining?", "\r"},
                  {"Enter OpenCL platform ID (e.g., 0, or empty for default)", "\r"},
                  {"Enter OpenCL device IDs (e.g., 0,1,2 or empty for all)", "\r"},
                  {"Enter OpenCL workload (nonce ratio, default: 128)", "\r"},
                  {"Disable fetching of precompiled AMD kernel for OpenCL?", "\r"},
                  {"Use absolute OpenCL workload values instead of ratio?", "\r"},
                  {"Select OpenCL nonce generation method", down + "\r"}}),
       "mining_address \"quarn:enter\"\n"
       "quarn_address \"grpc://127.0.0.1:7110\"\n"
       "port 7110\n"
       "testnet false\n"
       "stratum_server absent\n"
       "stratum_port absent\n"
       "stratum_worker absent\n"
       "stratum_password absent\n"
       "cuda_disable false\n"
       "cuda_device absent\n"
       "cuda_workload 128\n"
       "cuda_lock_core_clocks \"0\"\n"
       "cuda_lock_mem_clocks \"0\"\n"
       "cuda_power_limits \"0\"\n"
       "cuda_no_blocking_sync false\n"
       "cuda_workload_absolute false\n"
       "cuda_nonce_gen \"lean\"\n"
       "opencl_amd_disable false\n"
       "opencl_platform absent\n"
       "opencl_device absent\n"
       "opencl_workload 128\n"
       "opencl_no_amd_binary false\n"
       "opencl_workload_absolute false\n"
       "opencl_nonce_gen \"lean\"\n"
       "num_threads 4\n"
       "mine_when_not_synced false\n"
       "debug false\n",
       "Mining Address: quarn:enter\n\n"
       "Connection: grpc://127.0.0.1:7110\n\n"
       "GPU Mining: Enabled\n\n"
       "CUDA Enabled: true\n\n"
       "OpenCL Enabled: true\n\n"
       "CPU Threads: 4\n\n"
       "Mine When Not Synced: false\n\n"
       "Debug Logging: false\n\n"},
  };
  for (const auto& pass : passes) check_pass(pass);
}

// The same questions answered otherwise than by default: every answer reaches its field,
// and the summary shows each setting from its own field (the two GPU kinds apart, the
// thread count as answered, the two advanced settings apart).
TEST(InteractiveSetup, AnswersOtherThanTheDefaults) {
  const std::string down = kDown;
  const Pass passes[] = {
      {"node on testnet, CUDA customised, OpenCL without AMD",
       {{"Enter your Quarn mining address", "quarn:other\r"},
        {"Select connection type", down + down + "\r"},
        {"Enter Quarn node address (e.g., 127.0.0.1)", "10.0.0.5\r"},
        {"Use testnet? (default: no)", "y"},
        {"Enter Quarn node port (default: 7210)", "7777\r"},
        {kGpuQuestion, "y"},
        {"Enable CUDA for NVIDIA GPUs?", "y"},
        {"Customize CUDA settings?", "y"},
        {"Enter CUDA device IDs (e.g., 0,1,2 or empty for all)", "0,1\r"},
        {"Enter CUDA workload (nonce ratio, default: 128)", "256\r"},
        {"Enter CUDA core clock locks (e.g., ,1200, or empty for default: 0)", ",1200,\r"},
        {"Enter CUDA memory clock locks (e.g., ,810, or empty for default: 0)", ",810,\r"},
        {"Enter CUDA power limits (e.g., ,150, or empty for default: 0)", ",150,\r"},
        {"Enable CUDA no-blocking sync? (Higher CPU usage, fewer red blocks)", "y"},
        {"Use absolute CUDA workload values instead of ratio?", "y"},
        {"Select CUDA nonce generation method", down + down + "\r"},
        {"Enable OpenCL for AMD GPUs or other devices?", "y"},
        {"Customize OpenCL settings?", "y"},
        {"Disable AMD-specific OpenCL mining?", "y"},
        {"Enter OpenCL platform ID (e.g., 0, or empty for default)", "1\r"},
        {"Enter OpenCL device IDs (e.g., 0,1,2 or empty for all)", "2,3\r"},
        {"Enter OpenCL workload (nonce ratio, default: 128)", "64\r"},
        {"Disable fetching of precompiled AMD kernel for OpenCL?", "y"},
        {"Use absolute OpenCL workload values instead of ratio?", "y"},
        {"Select OpenCL nonce generation method", down + down + "\r"},
        {"Enter number of CPU threads (default: 6, max: 8)", "5\r"},
        {"Mine even when not synced? (default: no)", "y"},
        {"Enable debug logging for detailed output? (default: no)", "n"},
        {kFinalQuestion, "y"}},
       "mining_address \"quarn:other\"\n"
       "quarn_address \"grpc://10.0.0.5:7777\"\n"
       "port 7777\n"
       "testnet true\n"
       "stratum_server absent\n"
       "stratum_port absent\n"
       "stratum_worker absent\n"
       "stratum_password absent\n"
       "cuda_disable false\n"
       "cuda_device \"0,1\"\n"
       "cuda_workload 256\n"
       "cuda_lock_core_clocks \",1200,\"\n"
       "cuda_lock_mem_clocks \",810,\"\n"
       "cuda_power_limits \",150,\"\n"
       "cuda_no_blocking_sync true\n"
       "cuda_workload_absolute true\n"
       "cuda_nonce_gen \"xoshiro\"\n"
       "opencl_amd_disable true\n"
       "opencl_platform \"1\"\n"
       "opencl_device \"2,3\"\n"
       "opencl_workload 64\n"
       "opencl_no_amd_binary true\n"
       "opencl_workload_absolute true\n"
       "opencl_nonce_gen \"xoshiro\"\n"
       "num_threads 5\n"
       "mine_when_not_synced true\n"
       "debug false\n",
       "Mining Address: quarn:other\n\n"
       "Connection: grpc://10.0.0.5:7777\n\n"
       "GPU Mining: Enabled\n\n"
       "CUDA Enabled: true\n\n"
       "OpenCL Enabled: false\n\n"
       "CPU Threads: 5\n\n"
       "Mine When Not Synced: true\n\n"
       "Debug Logging: false\n\n"},
      {"pool with a password, GPU mining off",
       {{"Enter your Quarn mining address", "quarn:other\r"},
        {"Select connection type", down + "\r"},
        {"Enter stratum pool server address (e.g., pool.example.com)", "pool.test\r"},
        {"Enter stratum pool port (default: 6969)", "7000\r"},
        {"Enter stratum worker name (e.g., worker1)", "w9\r"},
        {"Do you want to set a stratum password?", "y"},
        {"Enter stratum password", "pw\r"},
        {kGpuQuestion, "n"},
        {"Enter number of CPU threads (default: 8, max: 8)", "3\r"},
        {"Mine even when not synced? (default: no)", "n"},
        {"Enable debug logging for detailed output? (default: no)", "y"},
        {kFinalQuestion, "y"}},
       "mining_address \"quarn:other\"\n"
       "quarn_address \"stratum+tcp://pool.test:7000\"\n"
       "port absent\n"
       "testnet false\n"
       "stratum_server \"pool.test\"\n"
       "stratum_port 7000\n"
       "stratum_worker \"w9\"\n"
       "stratum_password \"pw\"\n"
       "cuda_disable true\n"
       "cuda_device absent\n"
       "cuda_workload 128\n"
       "cuda_lock_core_clocks absent\n"
       "cuda_lock_mem_clocks absent\n"
       "cuda_power_limits absent\n"
       "cuda_no_blocking_sync false\n"
       "cuda_workload_absolute false\n"
       "cuda_nonce_gen \"lean\"\n"
       "opencl_amd_disable true\n"
       "opencl_platform absent\n"
       "opencl_device absent\n"
       "opencl_workload 128\n"
       "opencl_no_amd_binary false\n"
       "opencl_workload_absolute false\n"
       "opencl_nonce_gen \"lean\"\n"
       "num_threads 3\n"
       "mine_when_not_synced false\n"
       "debug true\n",
       "Mining Address: quarn:other\n\n"
       "Connection: stratum+tcp://pool.test:7000\n\n"
       "GPU Mining: Disabled\n\n"
       "CUDA Enabled: false\n\n"
       "OpenCL Enabled: false\n\n"
       "CPU Threads: 3\n\n"
       "Mine When Not Synced: false\n\n"
       "Debug Logging: true\n\n"},
  };
  for (const auto& pass : passes) check_pass(pass);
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
    std::vector<std::string> paths;
    std::string keys;
    const char* error;
  };
  // Node mode on mainnet, up to the GPU questions.
  const std::string node = "quarn:abc\r" + std::string(kDown) + kDown + "\r" "\r" "n" "\r";
  const Case cases[] = {
      {{}, "quarn:abc\r" + std::string(kDown) + kDown + "\r" "\r" "n" "70000\r", "Invalid port"},
      {{}, "quarn:abc\r" + std::string(kDown) + "\r" "\r" "abc\r", "Invalid stratum port"},
      {{}, node + "x\r", "Invalid number of threads"},
      {{"/opt/m/libquarncuda.so"}, node + "\r" "\r" "y" "\r" "12x\r", "Invalid CUDA workload"},
      {{"/opt/m/libquarnopencl.so"}, node + "\r" "\r" "y" "\r" "\r\r" "4294967296\r", "Invalid OpenCL workload"},
  };
  for (const auto& c : cases) {
    Pty pty;
    Lines lines;
    auto o = run(pty, lines, c.paths, c.keys);
    ASSERT_FALSE(o.ok()) << c.error;
    EXPECT_EQ(o.error().message, c.error);
    EXPECT_EQ(o.error().debug, quoted_text(c.error));
  }
}

// A node on mainnet with the default port, and OpenCL customised with AMD mining turned off.
TEST(InteractiveSetup, MainnetNodeAndCustomisedOpencl) {
  Pty pty;
  Lines lines;
  std::string keys = "quarn:abc\r" + std::string(kDown) + kDown + "\r" "node1\r" "n" "\r";
  keys += "\r" "\r" "y" "y" "1\r" "\r" "64\r" "y" "\r" + std::string(kDown) + kDown + "\r";  // xoshiro
  keys += "\r" "\r\r" "\r";
  auto o = run(pty, lines, {"/opt/m/libquarnopencl.so"}, keys);
  ASSERT_TRUE(o.ok()) << o.error().debug;
  EXPECT_EQ(o->port, 7110);
  EXPECT_FALSE(o->testnet);
  EXPECT_EQ(o->quarn_address, "grpc://node1:7110");
  EXPECT_TRUE(o->cuda_disable);  // no CUDA plugin
  EXPECT_TRUE(o->opencl_amd_disable);
  EXPECT_EQ(o->opencl_platform, "1");
  EXPECT_FALSE(o->opencl_device);
  EXPECT_EQ(o->opencl_workload, 64u);
  EXPECT_TRUE(o->opencl_no_amd_binary);
  EXPECT_FALSE(o->opencl_workload_absolute);
  EXPECT_EQ(o->opencl_nonce_gen, "xoshiro");
  EXPECT_EQ(o->cuda_nonce_gen, "lean");
  EXPECT_EQ(o->num_threads, 8);
  const std::string out = lines.text();
  EXPECT_NE(out.find("Connection: grpc://node1:7110\n\nGPU Mining: Disabled\n\nCUDA Enabled: false\n\n"
                     "OpenCL Enabled: false\n\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Warning: Neither"), std::string::npos) << out;
  EXPECT_NE(pty.finish().find("Enter Quarn node port (default: 7110)"), std::string::npos);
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

// The terminal goes away mid-answer: the setup ends with that error and takes nothing
// typed so far for an answer.
TEST(InteractiveSetup, HangUpIsAnError) {
  Pty pty;
  Lines lines;
  pty.type("quarn:ab");
  // The hang-up comes once the prompt has echoed every key typed, so mid-answer.
  bool answer_shown = false;
  std::thread hang_up([&] {
    answer_shown = pty.wait_drawn("\u203a quarn:ab");
    pty.hang_up();
  });
  Prompter prompter(pty.keys(), pty.screen(), false);
  auto o = run_interactive_setup(SetupTerminal{lines.file, &prompter, 8, false}, {});
  hang_up.join();
  EXPECT_TRUE(answer_shown);
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().debug.rfind("IO(", 0), 0u) << o.error().debug;
  EXPECT_EQ(lines.text().find("[2/4]"), std::string::npos) << lines.text();
}

// Keys as each kind of prompt reads them, typed in advance. Keys after the answer are
// never read: a prompt that ignored the key before them gives a wrong answer, not a wait.
TEST(Prompter, KeysMakeTheAnswer) {
  enum class Kind { Input, Password, Select, Confirm };
  struct Case {
    const char* name;
    Kind kind;
    std::string keys;
    std::string answer;  // the text, the item's index, or yes/no
    bool default_yes = false;
  };
  const Case cases[] = {
      {"backspace erases the last character, by either code", Kind::Input, "ab\x7f" "c\x08" "d\r", "ad"},
      {"backspace on nothing erases nothing", Kind::Input, "\x7f\x08" "a\r", "a"},
      {"backspace erases a whole UTF-8 character", Kind::Input, "h\xc3\xa9\x7f" "i\xe2\x82\xac\x7f\r", "hi"},
      {"UTF-8 text is kept", Kind::Input, "\xc3\xa9t\xc3\xa9\r", "\xc3\xa9t\xc3\xa9"},
      {"arrows and other escape sequences are no text", Kind::Input, "a\x1b[A\x1b[Db\x1bOB" "c\x1b[3~\r", "abc"},
      {"other control keys are no text", Kind::Input, "a\x01\x02" "b\r", "ab"},
      {"hidden input takes backspace too", Kind::Password, "secrex\x7ft\r", "secret"},
      {"an empty hidden answer asks again", Kind::Password, "\r" "pw\r", "pw"},
      {"up with nothing highlighted takes the last item", Kind::Select, "\x1b[A\r" "\x1b[B\r", "2"},
      {"up goes round to the last item", Kind::Select, "\x1b[B\x1b[A\r", "2"},
      {"up moves back", Kind::Select, "\x1b[B\x1b[B\x1b[A\r", "0"},
      {"down goes round to the first item", Kind::Select, "\x1b[B\x1b[B\x1b[B\x1b[B\r", "0"},
      {"arrows in the terminal's application mode", Kind::Select, "\x1bOB\x1bOB\x1bOA\x1bOA\r", "2"},
      {"j and k move down and up", Kind::Select, "jjjk\r", "1"},
      {"Enter before a highlight does nothing", Kind::Select, "\rx\x1b[B\r", "0"},
      {"Enter takes the default yes", Kind::Confirm, "\r", "yes", true},
      {"Enter takes the default no", Kind::Confirm, "\r", "no", false},
      {"Y is yes", Kind::Confirm, "Y" "n", "yes", false},
      {"y is yes", Kind::Confirm, "y" "n", "yes", false},
      {"N is no", Kind::Confirm, "N" "y", "no", true},
      {"n is no", Kind::Confirm, "n" "y", "no", true},
      {"other keys are no answer", Kind::Confirm, "x\x1b[A" "n", "no", true},
  };
  const std::vector<std::string> items = {"first", "second", "third"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    pty.type(c.keys);
    Prompter prompter(pty.keys(), pty.screen(), false);
    const Result<std::string, AppError> answer = pty.answer([&]() -> Result<std::string, AppError> {
      switch (c.kind) {
        case Kind::Input: return prompter.input("Q");
        case Kind::Password: return prompter.password("Q");
        case Kind::Select: {
          auto i = prompter.select("Q", items);
          if (!i.ok()) return std::move(i).error();
          return std::to_string(*i);
        }
        case Kind::Confirm: {
          auto yes = prompter.confirm("Q", c.default_yes);
          if (!yes.ok()) return std::move(yes).error();
          return std::string(*yes ? "yes" : "no");
        }
      }
      return std::string();
    });
    ASSERT_TRUE(answer.ok()) << answer.error().debug;
    EXPECT_EQ(*answer, c.answer);
  }
}

// The terminal goes away while a prompt is between two reads: the next read is an error
// and never an empty answer, which here would take the default.
TEST(Prompter, HangUpBetweenKeysIsAnErrorAndNoAnswer) {
  Pty pty;
  pty.type("x\r");
  Prompter prompter(pty.keys(), pty.screen(), false);
  int checks = 0;
  const auto answer = pty.answer([&] {
    return prompter.input("Q", std::string("default"), false, [&](const std::string&) -> std::optional<std::string> {
      if (checks++ > 0) return std::nullopt;
      pty.hang_up();  // after the answer was read, before the prompt reads again
      return std::string("once more");
    });
  });
  EXPECT_EQ(checks, 1);
  ASSERT_FALSE(answer.ok()) << *answer;
  EXPECT_EQ(answer.error().debug, "IO(Custom { kind: UnexpectedEof, error: \"unexpected end of input\" })");
}

// A prompt holds the terminal raw only while it asks: answered, or ended by an error, it
// leaves the settings as it found them, so the shell gets its echo and line mode back.
TEST(Prompter, LeavesTheTerminalAsItFoundIt) {
  Pty pty(false);  // the keys terminal in its usual line mode
  termios before{};
  ASSERT_EQ(tcgetattr(pty.keys(), &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON);
  ASSERT_TRUE(before.c_lflag & ECHO);
  const auto unchanged = [&]() -> ::testing::AssertionResult {
    termios now{};
    if (tcgetattr(pty.keys(), &now) != 0) return ::testing::AssertionFailure() << "no settings";
    if (now.c_lflag != before.c_lflag || now.c_iflag != before.c_iflag || now.c_cc[VMIN] != before.c_cc[VMIN] ||
        now.c_cc[VTIME] != before.c_cc[VTIME]) {
      return ::testing::AssertionFailure() << std::hex << "lflag " << now.c_lflag << " (was " << before.c_lflag
                                           << "), iflag " << now.c_iflag << " (was " << before.c_iflag << ")";
    }
    return ::testing::AssertionSuccess();
  };
  Prompter prompter(pty.keys(), pty.screen(), false);
  // Each answer is typed once its question is drawn, so with the terminal raw. A question
  // never drawn hangs the terminal up, so the prompt waiting for its keys ends.
  std::thread typist([&] {
    for (const auto& [question, keys] : {std::pair{"? Name", "ab\r"}, std::pair{"? Sure?", "y"}}) {
      if (!pty.wait_drawn(question)) {
        ADD_FAILURE() << "\"" << question << "\" was not drawn within " << kEventLimit.count() << " s";
        pty.hang_up();
        return;
      }
      pty.type(keys);
    }
  });
  struct Answers {
    Result<std::string, AppError> name;
    ::testing::AssertionResult after_input;
    Result<bool, AppError> sure;
    ::testing::AssertionResult after_confirm;
  };
  const Answers answers = pty.answer([&] {
    auto name = prompter.input("Name");
    auto after_input = unchanged();
    auto sure = prompter.confirm("Sure?", false);
    return Answers{std::move(name), after_input, std::move(sure), unchanged()};
  });
  typist.join();
  const auto& [name, after_input, sure, after_confirm] = answers;
  ASSERT_TRUE(name.ok()) << name.error().debug;
  EXPECT_EQ(*name, "ab");
  EXPECT_TRUE(after_input);
  ASSERT_TRUE(sure.ok()) << sure.error().debug;
  EXPECT_TRUE(*sure);
  EXPECT_TRUE(after_confirm);

  // The screen cannot be written: the prompt ends with that error.
  const int read_only = open(pty.screen_name().c_str(), O_RDONLY | O_NOCTTY);
  ASSERT_GE(read_only, 0);
  Prompter broken(pty.keys(), read_only, false);
  const auto failed = broken.input("Name");
  close(read_only);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().debug.rfind("IO(Os {", 0), 0u) << failed.error().debug;
  EXPECT_TRUE(unchanged());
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
