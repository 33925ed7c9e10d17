#include "client/strand_call.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "common/async_gate.h"
#include "common/cancelled_wait.h"
#include "common/wait.h"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
using testing::kEventLimit;

// The clients' runtime on a thread of its own; the test thread plays the main thread
// that awaits the race.
struct Threads {
  Threads() : worker([this] { runtime.run(); }) {}
  ~Threads() {
    guard.reset();
    runtime.stop();
    worker.join();
  }
  asio::io_context runtime;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(runtime);
  ClientStrand strand = asio::make_strand(runtime.get_executor());
  asio::io_context main;
  std::thread worker;

  // Races `op` (run on the strand) against `ends` on the main context: the gate's side wins
  // once some thread opens it.
  template <typename Op>
  std::variant<Status, std::monostate> race(Op op, testing::AsyncGate& ends) {
    std::optional<std::variant<Status, std::monostate>> out;
    asio::co_spawn(
        main,
        [&]() -> asio::awaitable<void> {
          auto winner = co_await (run_on_strand(strand, op()) || ends.async_wait(asio::use_awaitable));
          if (winner.index() == 0) {
            out.emplace(std::get<0>(winner));
          } else {
            out.emplace(std::monostate{});
          }
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    main.run_for(kEventLimit);
    main.restart();
    EXPECT_TRUE(out) << "the race never ended";
    return out ? *out : std::variant<Status, std::monostate>(std::monostate{});
  }
};

TEST(RunOnStrand, ResultAndFailureComeBackAsValues) {
  Threads t;
  testing::AsyncGate never;
  auto ok = t.race([&]() -> asio::awaitable<Status> { co_return Status{}; }, never);
  ASSERT_EQ(ok.index(), 0u);
  EXPECT_TRUE(std::get<0>(ok).ok());
  auto thrown = t.race([&]() -> asio::awaitable<Status> {
    throw std::runtime_error("boom");
    co_return Status{};
  }, never);
  ASSERT_EQ(thrown.index(), 0u);
  EXPECT_EQ(std::get<0>(thrown).error().message, "boom");
}

// The operation runs on the strand, and the awaiting coroutine goes on on its own thread: a
// client run builds and releases its miner there, never on a thread of the runtime.
TEST(RunOnStrand, TheOperationRunsOnTheStrandAndTheCallerGoesOnOnItsOwnThread) {
  Threads t;
  std::optional<bool> op_on_strand;
  std::optional<bool> caller_on_main;
  auto op = [&]() -> asio::awaitable<Status> {
    op_on_strand = t.strand.running_in_this_thread();
    co_return Status{};
  };
  auto caller = [&]() -> asio::awaitable<void> {
    Status s = co_await run_on_strand(t.strand, op());
    EXPECT_TRUE(s.ok());
    caller_on_main = t.main.get_executor().running_in_this_thread();
  };
  asio::co_spawn(t.main, caller(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  t.main.run_for(kEventLimit);
  ASSERT_TRUE(caller_on_main) << "the call never ended";
  EXPECT_EQ(op_on_strand, std::optional<bool>(true));
  EXPECT_TRUE(*caller_on_main) << "the caller went on on the strand's thread";
}

// The cancellation reaches the operation on its strand, though the race that emits it
// runs on the main thread.
TEST(RunOnStrand, CancellationIsDeliveredOnTheStrand) {
  Threads t;
  std::atomic<int> on_strand{-1};
  testing::AsyncGate waiting;
  // The race ends once the wait can be cancelled; the wait notes where its cancellation came in.
  auto waits = [&]() -> asio::awaitable<Status> {
    auto [ec] = co_await testing::async_wait_cancelled(
        [&] { waiting.open(); }, [&] { on_strand = t.strand.running_in_this_thread() ? 1 : 0; }, kTuple);
    co_return Error(ec.message());
  };
  auto result = t.race(waits, waiting);
  EXPECT_EQ(result.index(), 1u);
  EXPECT_EQ(on_strand.load(), 1);
}

// A cancellation that comes while the operation is busy between two waits is kept, and
// its next wait ends at once instead of waiting for its own end.
TEST(RunOnStrand, CancellationBetweenTwoWaitsIsNotLost) {
  Threads t;
  std::promise<void> busy;
  std::promise<void> cancel_sent;
  std::atomic<bool> reached_second_wait{false};
  std::optional<std::error_code> second_wait_end;
  auto busy_then_waits = [&, cancel_sent = cancel_sent.get_future()]() -> asio::awaitable<Status> {
    busy.set_value();
    // Busy on the strand until the race has sent its cancellation.
    EXPECT_EQ(cancel_sent.wait_for(kEventLimit), std::future_status::ready);
    reached_second_wait = true;
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    auto [ec] = co_await forever.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    second_wait_end = ec;
    co_return Error(ec.message());
  };
  // The main thread runs the race step by step: the gate's side wins once the operation is busy.
  testing::AsyncGate gate;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      t.main,
      [&]() -> asio::awaitable<void> {
        auto w = co_await (run_on_strand(t.strand, busy_then_waits()) || gate.async_wait(kTuple));
        winner = w.index();
      },
      asio::detached);
  t.main.poll();
  EXPECT_EQ(busy.get_future().wait_for(kEventLimit), std::future_status::ready);
  gate.open();
  t.main.poll();  // ends the gate's side, and the race cancels the operation's side
  cancel_sent.set_value();
  t.main.run_for(kEventLimit);  // returns once the race is over: the hour's wait was cut short

  ASSERT_TRUE(winner) << "the race never ended";
  EXPECT_EQ(*winner, 1u);
  EXPECT_TRUE(reached_second_wait);
  EXPECT_EQ(second_wait_end, std::optional<std::error_code>(asio::error::operation_aborted));
}

}  // namespace
}  // namespace brenlow
