#include "app/client_run.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>

#include "common/log_capture.h"
#include "common/wait.h"
#include "miner/found_block.h"
#include "miner/miner_manager.h"

namespace brenlow {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The order of entries is what the tests compare. Clients write here even from their destructor,
// so it must outlive them.
struct Events {
  std::mutex mutex;
  std::vector<std::string> list;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(e));
  }
};

// A client that only records how the run drives it; its found-block channel is real.
class RecordingClient final : public MiningClient {
 public:
  RecordingClient(Events& events, Status register_result, bool listen_forever, std::function<void()> on_listen)
      : events_(events),
        register_result_(std::move(register_result)),
        listen_forever_(listen_forever),
        on_listen_(std::move(on_listen)) {
    auto [tx, rx] = make_found_block_channel(kNodeFoundBlockCapacity);
    sender_ = std::move(tx);
    receiver_ = std::move(rx);
  }
  ~RecordingClient() override {
    // The client's own handle has to go first, since it would keep the channel open by itself.
    // After that, finished() depends only on the handle given to the miner, and the recorded text
    // tells whether the miner was gone before the client.
    sender_.release();
    // The channel ends only once the miner's handle is gone too.
    events_.add(receiver_.finished() ? "release client" : "release client while the miner holds the channel");
  }
  asio::awaitable<Status> register_client() override {
    events_.add("register");
    co_return register_result_;
  }
  asio::awaitable<Status> listen(MinerManager& miner) override {
    events_.add("listen with " + std::to_string(miner.cpu_threads()) + " CPU threads");
    // Called before the long wait below, because a pass that ends on listening would otherwise
    // never be woken.
    if (on_listen_) on_listen_();
    if (listen_forever_) {
      // Stands for a healthy connection: only cancellation ends it within a test's lifetime.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
      co_await forever.async_wait(asio::use_awaitable);
    }
    // Tests look for this message to know that a run got as far as listening.
    co_return Error("Stratum connection closed");
  }
  FoundBlockSender block_sender() override {
    events_.add("block_sender");
    // Hands out a copy; the client keeps its own handle until it is destroyed.
    return sender_;
  }

 private:
  Events& events_;
  Status register_result_;
  bool listen_forever_;
  std::function<void()> on_listen_;
  FoundBlockSender sender_;
  FoundBlockReceiver receiver_;
};

// What `f` writes on standard output. It is passed on to the real standard output
// afterwards, so a test message written meanwhile is not lost.
template <typename F>
std::string printed_by(F f) {
  std::FILE* file = std::tmpfile();
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(file), STDOUT_FILENO);
  f();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string all;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fileno(file), buf, sizeof buf, at)) > 0; at += n) all.append(buf, n);
  std::fclose(file);
  std::fwrite(all.data(), 1, all.size(), stdout);
  return all;
}

struct Harness {
  asio::io_context io;
  Events events;
  Status register_result;
  bool listen_forever = false;
  std::vector<std::string> connect_calls;
  std::vector<std::chrono::milliseconds> pauses;  // each pass's pause, not slept
  CliOptions options;
  PluginManager plugins{nullptr};
  // The fee boundaries passes waited for, each with when the wait began.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> boundaries;
  bool listening = false;
  // Never expires, so only cancel() ends a wait on it. Cancelling wakes just the waits already
  // pending, which is why the listening flag is needed too, for a client that listens before the
  // wait begins.
  asio::steady_timer listened{io, Clock::time_point::max()};

  Harness() {
    options.mining_address = "quarn:user";
    options.num_threads = 0;
    options.stratum_password = "pw";
    options.mine_when_not_synced = true;
  }

  ClientRunContext context() {
    ClientConnectors c;
    c.stratum = [this](std::string address, std::string mining, std::optional<std::string> password) {
      connect_calls.push_back("pool " + address + " " + mining + " " + password.value_or("-"));
      return connect();
    };
    c.grpc = [this](std::string address, std::string mining, bool not_synced) {
      connect_calls.push_back("node " + address + " " + mining + (not_synced ? " not-synced" : ""));
      return connect();
    };
    ClientRunContext context{std::move(c), io.get_executor()};
    context.pause = [this](std::chrono::milliseconds length) { pauses.push_back(length); };
    return context;
  }
  // A pass's wait for the fee boundary ends once the client listens, not by the clock: a
  // real 50 ms timer raced the run's way to listen.
  ClientRunContext context_ending_on_listen() {
    ClientRunContext c = context();
    c.wait_for_boundary = [this](Clock::time_point boundary) { return until_listening(boundary); };
    return c;
  }
  asio::awaitable<void> until_listening(Clock::time_point boundary) {
    boundaries.emplace_back(boundary, Clock::now());
    if (!listening) (void)co_await listened.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<Result<ClientPtr>> connect() {
    co_return ClientPtr(std::make_unique<RecordingClient>(events, register_result, listen_forever, [this] {
      listening = true;
      listened.cancel();
    }));
  }

  // Runs `op` to its end, or gives up once the shared limit has passed (nullopt).
  template <typename T>
  std::optional<T> run_within(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
      ASSERT_FALSE(e);
      out = std::move(v);
    });
    io.run_for(testing::kEventLimit);
    io.restart();
    return out;
  }

  // Runs `op` to its end; one that has not ended within the limit fails the test.
  template <typename T>
  T run(asio::awaitable<T> op) {
    std::optional<T> out = run_within(std::move(op));
    if (!out) {
      ADD_FAILURE() << "the operation did not end within " << testing::kEventLimit.count() << " s";
      return T{};
    }
    return std::move(*out);
  }
};

TEST(ClientRun, PicksTheClientByExactScheme) {
  struct Case {
    const char* address;
    const char* call;  // nullptr: no connect
  };
  const Case cases[] = {
      {"stratum+tcp://h:1/w", "pool h:1/w quarn:dev pw"},
      {"stratum+tcp://", "pool  quarn:dev pw"},
      {"grpc://n:7110", "node grpc://n:7110 quarn:dev not-synced"},
      {"GRPC://n:7110", nullptr},
      {"Stratum+tcp://h:1/w", nullptr},
      {"http://n:7110", nullptr},
  };
  for (const auto& c : cases) {
    Harness h;
    h.options.quarn_address = c.address;
    const auto context = h.context();
    Status s = h.run(run_client("quarn:dev", h.options, h.plugins, context));
    ASSERT_FALSE(s.ok());
    if (c.call == nullptr) {
      EXPECT_EQ(s.error().message, "Did not recognize pool/grpc address schema") << c.address;
      EXPECT_TRUE(h.connect_calls.empty()) << c.address;
    } else {
      EXPECT_EQ(s.error().message, "Stratum connection closed");
      EXPECT_EQ(h.connect_calls, std::vector<std::string>{c.call});
    }
  }
}

TEST(ClientRun, ReleasesTheMinerBeforeTheClient) {
  Harness h;
  h.options.quarn_address = "grpc://n:7110";
  const auto context = h.context();
  Status s = h.run(run_client("quarn:user", h.options, h.plugins, context));
  EXPECT_EQ(s.error().message, "Stratum connection closed");
  EXPECT_EQ(h.events.list, (std::vector<std::string>{"register", "block_sender", "listen with 0 CPU threads",
                                                     "release client"}));
}

TEST(ClientRun, FailedRegisterBuildsNoMiner) {
  Harness h;
  h.options.quarn_address = "grpc://n:7110";
  h.register_result = Error("refused");
  const auto context = h.context();
  Status s = h.run(run_client("quarn:user", h.options, h.plugins, context));
  EXPECT_EQ(s.error().message, "refused");
  // No block_sender entry, as no miner was built to need one, yet the client is still released.
  EXPECT_EQ(h.events.list, (std::vector<std::string>{"register", "release client"}));
}

TEST(ReconnectPass, TimerEndsAHealthyRun) {
  Harness h;
  h.options.quarn_address = "stratum+tcp://h:1/w";
  h.listen_forever = true;
  const auto ending_on_listen = h.context_ending_on_listen();
  const auto base = DevFee::Clock::now();
  auto now = base;
  DevFee fee("quarn:user", [&] { return now; });
  now = base + DevFee::kUserSpan - 50ms;
  const auto& log = testing::LogCapture::instance();
  std::size_t mark = log.mark();
  const auto started = Clock::now();
  PassOutcome outcome{};
  std::string printed =
      printed_by([&] { outcome = h.run(reconnect_pass(fee, h.options, h.plugins, ending_on_listen)); });
  EXPECT_EQ(outcome, PassOutcome::AddressSwitch);
  EXPECT_EQ(h.events.list, (std::vector<std::string>{"register", "block_sender", "listen with 0 CPU threads",
                                                     "release client"}));
  // The switch is no reconnect: nothing on the terminal, one Debug record.
  EXPECT_EQ(printed.find("Reconnecting..."), std::string::npos) << printed;
  const std::string switched = log.since(mark);
  EXPECT_NE(switched.find("[DEBUG] "), std::string::npos) << switched;
  EXPECT_NE(switched.find(" brenlow_miner: Address switch triggered\n"), std::string::npos) << switched;
  EXPECT_EQ(switched.find("Client closed"), std::string::npos) << switched;
  // The pass waited for the boundary 50 ms after it read the fee's clock.
  ASSERT_EQ(h.boundaries.size(), 1u);
  EXPECT_GE(h.boundaries[0].first, started + 50ms);
  EXPECT_LE(h.boundaries[0].first, h.boundaries[0].second + 50ms);
  // The next pass mines for the developer; its run ends long before the real timer.
  const auto context = h.context();
  now = base + DevFee::kUserSpan;
  h.listen_forever = false;
  mark = log.mark();
  printed = printed_by([&] { outcome = h.run(reconnect_pass(fee, h.options, h.plugins, context)); });
  EXPECT_EQ(outcome, PassOutcome::ClientFailed);
  EXPECT_EQ(h.connect_calls.back(), "pool h:1/w " + std::string(kDevFeeAddress) + " pw");
  EXPECT_EQ(testing::count_in(printed, "Reconnecting...\n"), 1u) << printed;
  const std::string closed = log.since(mark);
  EXPECT_NE(closed.find(" brenlow_miner::dev_fee: Address switch\n"), std::string::npos) << closed;
  EXPECT_NE(closed.find(" brenlow_miner: Client closed with error: \"Stratum connection closed\"\n"), std::string::npos)
      << closed;
  EXPECT_EQ(closed.find("Address switch triggered"), std::string::npos) << closed;
  // Each pass ends with the same pause, whichever way it ended.
  EXPECT_EQ(h.pauses, (std::vector<std::chrono::milliseconds>{100ms, 100ms}));
}

// The program's own wait for a fee boundary: a deadline already past ends it at once, one a
// little ahead not before it comes, and a pass of the shipped context ends on it. The
// shipped pause sleeps.
TEST(ReconnectPass, ShippedBoundaryWaitEndsAtItsDeadline) {
  Harness h;
  const auto wait_until = [](Clock::time_point deadline) -> asio::awaitable<Clock::time_point> {
    co_await wait_on_timer(deadline);
    co_return Clock::now();
  };
  ASSERT_TRUE(h.run_within(wait_until(Clock::now() - 1s))) << "a deadline already past did not end the wait";
  const auto ahead = Clock::now() + 100ms;
  const auto ended = h.run_within(wait_until(ahead));
  ASSERT_TRUE(ended);
  EXPECT_GE(*ended, ahead);

  // A run that would listen for a day, 1 ms before the fee's boundary.
  h.options.quarn_address = "stratum+tcp://h:1/w";
  h.listen_forever = true;
  const auto base = DevFee::Clock::now();
  auto now = base;
  DevFee fee("quarn:user", [&] { return now; });
  now = base + DevFee::kUserSpan - 1ms;
  EXPECT_EQ(h.run_within(reconnect_pass(fee, h.options, h.plugins, h.context())), PassOutcome::AddressSwitch);

  // The shipped pause blocks the calling thread for at least the length it is given.
  const auto before = Clock::now();
  ClientRunContext{}.pause(100ms);
  EXPECT_GE(Clock::now() - before, 100ms);
}

}  // namespace
}  // namespace brenlow
