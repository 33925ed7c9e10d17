/*
 * Checks that thread numbers follow the order of creation and that records written by several
 * threads at once stay whole. The first test uses a chain of latches to make threads ask for their
 * numbers in reverse. The second lets six threads write through one Logger, then parses both
 * terminal outputs and the file line by line and compares the line counts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <latch>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/log_setup.h"
#include "common/log_test_support.h"
#include "common/thread.h"

namespace brenlow::log {
namespace {

using brenlow::testing::EnvGuard;
using brenlow::testing::read_fd;
using brenlow::testing::read_file;
using brenlow::testing::TempDir;

TEST(ThreadNumber, MainIsOneAndSpawnedThreadsCountInCreationOrder) {
  EXPECT_EQ(thread_number(), 1u);
  // The threads ask for their numbers in the reverse order of their creation.
  constexpr int kThreads = 4;
  std::uint64_t numbers[kThreads] = {};
  std::vector<std::latch> turns;
  std::vector<std::thread> threads;
  // Thread i waits on go[i + 1] and then opens go[i]. The main thread opens go[4], so the threads
  // ask in the order 3, 2, 1, 0.
  std::latch go[kThreads + 1] = {std::latch(1), std::latch(1), std::latch(1), std::latch(1),
                                 std::latch(1)};
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(spawn_thread([&, i] {
      go[i + 1].wait();
      numbers[i] = thread_number();
      go[i].count_down();
    }));
  }
  go[kThreads].count_down();
  for (auto& t : threads) t.join();
  // The threads asked backwards, so rising numbers show that each was fixed at creation and not at
  // the first call.
  for (int i = 1; i < kThreads; ++i) EXPECT_LT(numbers[i - 1], numbers[i]);
  EXPECT_GT(numbers[0], 1u);

  // A thread not started through spawn_thread gets the next number when it first asks.
  std::uint64_t plain = 0;
  std::thread([&] { plain = thread_number(); }).join();
  EXPECT_GT(plain, numbers[kThreads - 1]);
}

TEST(LoggerConcurrency, RecordsFromManyThreadsNeverInterleave) {
  EnvGuard env;
  env.set("TERM", "xterm");
  env.set("NO_COLOR", std::nullopt);
  TempDir dir;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_TRUE(out && err);
  auto created = Logger::create(Level::Debug, LogOutputs{dir.file("debug.log"), out, err});
  ASSERT_TRUE(created.ok());
  auto logger = std::move(created).value();

  constexpr int kThreads = 6;
  constexpr int kRecords = 300;
  // Releases all threads together, so that their writes overlap.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(spawn_thread([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRecords; ++i) {
        // Records 0, 3, 6 and so on go to err, the others to out; the file gets both kinds.
        const Level level = i % 3 == 0 ? Level::Error : Level::Debug;
        // The 0 to 49 trailing dots vary the line length; a line broken into by another fails the
        // pattern.
        logger->write(level, targets::miner, "thread " + std::to_string(t) + " record " +
                                                  std::to_string(i) + std::string(i % 50, '.'));
      }
    }));
  }
  for (auto& th : threads) th.join();

  // Group 1 is the level, 2 the logger's thread number, 3 and 4 the thread and record numbers the
  // test wrote itself.
  const std::regex line_re(
      R"(\d\d:\d\d:\d\d (?:\x1b\[0m\x1b\[3[16]m)?\[(ERROR|DEBUG)\] (?:\x1b\[0m)?(?:\((\d+)\) brenlow_miner::miner: )?thread (\d) record (\d+)\.*)");
  auto check = [&](const std::string& text, bool coloured, int expected_lines) {
    std::istringstream in(text);
    std::string line;
    int count = 0;
    std::map<std::string, std::string> number_of_thread;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
      EXPECT_EQ(line.find('\x1b') != std::string::npos, coloured) << line;
      if (m[1] == "DEBUG") {
        ASSERT_TRUE(m[2].matched) << line;
        // emplace keeps the first number seen for a thread, so a later line with a different one
        // is caught.
        auto [it, fresh] = number_of_thread.emplace(m[3], m[2]);
        EXPECT_EQ(it->second, m[2].str()) << "thread number changed: " << line;
      }
      ++count;
    }
    EXPECT_EQ(count, expected_lines);
  };
  // Rounds up, as record 0 is an error: 302 / 3 gives 100 per thread, so 600 errors and 1800 - 600
  // = 1200 lines on out.
  const int errors = kThreads * ((kRecords + 2) / 3);
  check(read_fd(fileno(out)), true, kThreads * kRecords - errors);
  check(read_fd(fileno(err)), true, errors);
  check(read_file(dir.file("debug.log")), false, kThreads * kRecords);
  // The logger goes before the streams it was given are closed.
  logger.reset();
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace brenlow::log
