// Client runs abandoned at random instants, the way the reconnect loop's timer abandons
// them: `run_client(...) || timer` awaited on a main thread of its own, while the clients
// run on a multi-threaded runtime, against real loopback peers. Every round must end:
// a run the timer cut must be gone within kAbandonBound of the timer's expiry, where a run
// that waited for its peer instead would take many minutes or forever.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/client_run.h"
#include "client/grpc/grpc_client.h"
#include "client/stratum/stratum_client.h"
#include "common/log_capture.h"
#include "miner/miner_test_support.h"
#include "peers/node_server.h"
#include "peers/refusing_port.h"
#include "peers/stratum_pool.h"

#if defined(__SANITIZE_THREAD__)
// gRPC and the libraries it brings are not built with ThreadSanitizer: their locks and atomics
// are invisible to it, so memory they hand between their own threads looks racy. Reports
// with a frame inside them are left out; everything else, ours included, is checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libupb.so\n"
         "race:libaddress_sorting.so\n"
         "race:libcares.so\n"
         "race:libabsl_\n";
}
#endif

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LogCapture;

#if defined(__SANITIZE_THREAD__)
constexpr int kSanitized = 1;
#else
constexpr int kSanitized = 0;
#endif

// None of the peers here ends a run in its own time: the live ones never end it, the node
// without the method fails it at once, and the pool client waits kRetryUnit and more before
// it tries the refused port again. So a cut run that waited for its peer would not be gone
// within a minute, while a slow machine under a sanitizer takes seconds at most.
constexpr auto kAbandonBound = 60s;
// A round that has not ended by then never will: the run lost its cancellation.
constexpr auto kHangLimit = 120s;
// The pool client's wait before its first retry is twice this.
constexpr std::chrono::milliseconds kRetryUnit = 10min;
// A timer that never fires before a run ends on its own.
constexpr auto kNoCut = std::chrono::microseconds(1h);


// Rounds per test: fewer under ThreadSanitizer, which runs everything ~10 times slower.
// BRENLOW_ABANDON_ROUNDS sets them all for a longer run by hand.
int rounds(int release, int sanitized) {
  if (const char* text = std::getenv("BRENLOW_ABANDON_ROUNDS")) {
    const int n = std::atoi(text);
    if (n > 0) return n;
  }
  return kSanitized ? sanitized : release;
}

// Compact bits of a target of 1: no nonce wins, so workers never block on a find.
constexpr std::uint32_t kHardBits = 0x03000001;

// The runtime of the clients, on threads of its own, as the program's is.
struct Runtime {
  explicit Runtime(int threads) {
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard.reset();
    io.stop();
    for (auto& t : workers) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
};

struct Figures {
  int rounds = 0;
  int cut = 0;  // the timer won
  Clock::duration worst_end{};
  Clock::duration total{};
  std::string logged;  // what the runs logged
  // How the rounds the timer did not cut ended, by the run's own result ("success" or the
  // error's text), with the number of rounds that ended so.
  std::map<std::string, int> run_endings;
};

// Races client runs against timers of random length on this thread's own context.
class Racer {
 public:
  Racer(CliOptions options, ClientConnectors connectors)
      : options_(std::move(options)), context_{std::move(connectors), runtime_.io.get_executor()} {
    LogCapture::instance();
    std::random_device device;
    seed_ = device();
    random_.seed(seed_);
  }

  // `count` rounds, each with a timer of 0 to `longest_timer`, but every `uncut_every`-th
  // round (when not 0) with a timer that never fires first; prints the figures as `name`.
  Figures run(const char* name, int count, std::chrono::microseconds longest_timer, int uncut_every = 0) {
    Figures figures;
    const std::size_t mark = LogCapture::instance().mark();
    std::uniform_int_distribution<std::int64_t> pick(0, longest_timer.count());
    const auto started = Clock::now();
    for (int i = 0; i < count; ++i) {
      const std::chrono::microseconds delay =
          uncut_every > 0 && i % uncut_every == 0 ? kNoCut : std::chrono::microseconds(pick(random_));
      std::optional<Clock::duration> late;  // from the timer's expiry to the race's end, when it won
      std::optional<std::string> ended;     // the run's result, when it won
      bool done = false;
      asio::co_spawn(main_, race(delay, late, ended, done), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
      main_.run_for(kHangLimit);
      if (!done) {
        std::fprintf(stderr, "round %d (timer %lld us, seed %u) never ended\n", i,
                     static_cast<long long>(delay.count()), seed_);
        std::fflush(stderr);
        std::_Exit(1);  // the run cannot be taken apart: it is still running
      }
      main_.restart();
      ++figures.rounds;
      if (late) {
        ++figures.cut;
        figures.worst_end = std::max(figures.worst_end, *late);
        EXPECT_LT(*late, kAbandonBound) << "round " << i << ", seed " << seed_;
      }
      if (ended) ++figures.run_endings[*ended];
    }
    figures.total = Clock::now() - started;
    figures.logged = LogCapture::instance().since(mark);
    std::printf("%s: %d rounds in %.1f s, %d cut by the timer, slowest end after a cut %.1f ms\n", name,
                figures.rounds, std::chrono::duration<double>(figures.total).count(), figures.cut,
                std::chrono::duration<double, std::milli>(figures.worst_end).count());
    // Tasks we stopped ourselves are no failure to report.
    EXPECT_EQ(testing::count_in(figures.logged, "A background task failed"), 0u) << figures.logged.substr(0, 4000);
    return figures;
  }

 private:
  asio::awaitable<void> race(std::chrono::microseconds delay, std::optional<Clock::duration>& late,
                             std::optional<std::string>& ended, bool& done) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto outcome = co_await (run_client("quarn:qrabandon", options_, plugins_, context_) ||
                             timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
      late = Clock::now() - timer.expiry();
    } else {
      const Status& result = std::get<0>(outcome);
      ended = result.ok() ? std::string("success") : result.error().message;
    }
    done = true;
  }

  Runtime runtime_{4};
  asio::io_context main_;
  CliOptions options_;
  PluginManager plugins_{nullptr};
  ClientRunContext context_;
  unsigned seed_ = 0;
  std::mt19937 random_;
};

CliOptions options_for(std::string address, std::uint16_t cpu_threads) {
  CliOptions options;
  options.mining_address = "quarn:qrabandon";
  options.quarn_address = std::move(address);
  options.num_threads = cpu_threads;
  return options;
}

// The program's connectors, but the pool client waits minutes instead of seconds before it
// retries: a cut that the wait ignored could not pass for a prompt end.
ClientConnectors slow_retry_connectors() {
  ClientConnectors connectors = default_client_connectors();
  connectors.stratum = [](std::string address, std::string mining_address,
                          std::optional<std::string> password) -> asio::awaitable<Result<ClientPtr>> {
    StratumConnectSettings settings;
    settings.retry_unit = kRetryUnit;
    auto client = co_await StratumClient::connect(std::move(address), std::move(mining_address), std::move(password),
                                                  std::move(settings));
    if (!client.ok()) co_return std::move(client).error();
    co_return ClientPtr(std::move(*client));
  };
  return connectors;
}

// A node on loopback that answers every call at once: its version, then a template
// nobody can solve, so the run's CPU worker hashes until the run ends. Or, as a node
// without the method would, it ends every call with Unimplemented.
class AnsweringNode {
 public:
  explicit AnsweringNode(bool implemented) : implemented_(implemented) {
    thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringNode() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return node_.url(); }

 private:
  void serve() {
    protowire::QuarndMessage info;
    info.mutable_get_info_response()->set_server_version("0.0.1-abandon");
    protowire::QuarndMessage work;
    auto* response = work.mutable_get_block_template_response();
    response->set_is_synced(true);
    *response->mutable_block() = testing::worked_block();
    response->mutable_block()->mutable_header()->set_bits(kHardBits);
    while (!stop_) {
      auto call = node_.accept(50ms);
      if (!call) continue;
      if (!implemented_) {
        (void)call->finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      } else if (call->send(info)) {
        (void)call->send(work);
      }
    }
  }

  testing::NodeServer node_;
  bool implemented_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(AbandonedClientRun, PoolClientRetryingARefusedPort) {
  const testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  Racer racer(options_for("stratum+tcp://127.0.0.1:" + std::to_string(refusing.port()) + "/w", 0), slow_retry_connectors());
  const Figures f = racer.run("pool, refused port", rounds(3000, 1500), 3000us);
  EXPECT_GT(f.cut, 0);
}

TEST(AbandonedClientRun, PoolClientAgainstALivePool) {
  testing::StratumPool pool;
  // Subscription answer, a difficulty nobody meets and a job, on every connection.
  pool.greet_with(R"({"id":0,"result":[[["mining.notify","ab"]],"ab12",4]})" "\n"
                  R"({"id":1,"result":true})" "\n"
                  R"({"id":null,"method":"mining.set_difficulty","params":[1e15]})" "\n"
                  R"({"id":null,"method":"mining.notify","params":["job1",[1,2,3,4],1700000000]})" "\n");
  Racer racer(options_for("stratum+tcp://" + pool.address("w"), 1), default_client_connectors());
  const Figures f = racer.run("pool, live", rounds(2000, 800), 8000us);
  std::printf("  listening in %zu rounds, a job handed to the miner in %zu\n",
              testing::count_in(f.logged, "Waiting for stratum messages"), testing::count_in(f.logged, "Processing MiningNotify"));
  EXPECT_GT(f.cut, 0);
}

TEST(AbandonedClientRun, NodeClientAgainstALiveNode) {
  AnsweringNode node(true);
  Racer racer(options_for(node.url(), 1), default_client_connectors());
  const Figures f = racer.run("node, live", rounds(1500, 100), kSanitized ? 200000us : 15000us);
  std::printf("  listening in %zu rounds\n", testing::count_in(f.logged, "QuarndMessage version"));
  EXPECT_GT(f.cut, 0);
}

// A node without the method: every connect fails after it has started the call's writer
// task, which the failed connect stops again. Every fourth run is left to fail so, however
// slow the machine, and each run the timer did not cut ended for that reason alone.
TEST(AbandonedClientRun, NodeAnsweringUnimplementedLogsNoTaskFailure) {
  AnsweringNode node(false);
  Racer racer(options_for(node.url(), 0), default_client_connectors());
  const Figures f = racer.run("node, Unimplemented", rounds(300, 60), kSanitized ? 300000us : 50000us, 4);
  const std::map<std::string, int> expected = {{"gRPC status Unimplemented", f.rounds - f.cut}};
  EXPECT_EQ(f.run_endings, expected);
}

}  // namespace
}  // namespace brenlow
