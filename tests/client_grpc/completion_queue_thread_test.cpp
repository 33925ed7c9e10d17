#include "client/grpc/completion_queue_thread.h"

#include <gtest/gtest.h>

#include <grpcpp/alarm.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/async_gate.h"
#include "common/cancelled_wait.h"
#include "common/wait.h"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using testing::kEventLimit;

TEST(CompletionQueueOpTest, CancellationReachesTheNextWaitWhenAnOperationCompletedWhileItWasStarting) {
  // The thread that starts an operation is held up right after handing it to gRPC, as a busy
  // machine can do; meanwhile the operation completes, and another thread of the runtime
  // takes the coroutine on to its next wait. Cancelling that wait must end it.
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::atomic<std::thread::id> starter{};
  std::atomic<bool> start_returned{false};
  // The race's other side: opened once the starting thread is back from the whole start, so
  // the cancellation comes after anything the start could still do to the slot.
  testing::AsyncGate cancel;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (io.run_one()) {
        if (start_returned && starter.load() == std::this_thread::get_id()) cancel.open();
      }
    });
  }

  std::promise<void> next_waiting;
  std::atomic<bool> first_result{false};
  std::future<std::size_t> outcome;
  {
    CompletionQueueThread queue;
    grpc::Alarm at_once;

    auto waits = [&, next_in_place = next_waiting.get_future()]() -> asio::awaitable<void> {
      auto [first_ec, first_ok] = co_await async_queue_op(
          queue,
          [&](void* tag) {
            starter = std::this_thread::get_id();
            at_once.Set(queue.queue(), std::chrono::system_clock::now(), tag);
            // Held until the coroutine, resumed on the other thread, stands in its next wait.
            EXPECT_EQ(next_in_place.wait_for(kEventLimit), std::future_status::ready);
            start_returned = true;
          },
          use_tuple);
      first_result = !first_ec && first_ok;
      co_await testing::async_wait_cancelled([&] { next_waiting.set_value(); }, {}, use_tuple);
    };
    auto race = [&]() -> asio::awaitable<std::size_t> {
      using namespace asio::experimental::awaitable_operators;
      auto winner = co_await (waits() || cancel.async_wait(use_tuple));
      co_return winner.index();
    };
    outcome = asio::co_spawn(io, race(), asio::use_future);
    EXPECT_EQ(outcome.wait_for(kEventLimit), std::future_status::ready);
  }
  if (outcome.wait_for(0s) != std::future_status::ready) io.stop();  // ends the endless wait on failure
  guard.reset();
  for (auto& t : threads) t.join();
  if (outcome.wait_for(0s) == std::future_status::ready) {
    EXPECT_EQ(outcome.get(), 1u);  // the cancelling side won and the next wait was let go
  }
  EXPECT_TRUE(first_result);
}

TEST(CompletionQueueOpTest, CancellationWhileTheOperationIsStartingEndsTheWaitOnceItHasStarted) {
  // The start still uses the waiting coroutine's state, so the coroutine must not resume
  // before it is done; the cancellation is then not lost but delivered right after it.
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  std::promise<void> starting;
  std::promise<void> cancelled;
  std::atomic<bool> start_done{false};
  std::atomic<bool> resumed_after_start{false};
  asio::cancellation_signal signal;
  std::future<std::error_code> outcome;
  {
    CompletionQueueThread queue;
    grpc::Alarm never;  // cancelled when it goes, so the queue's shutdown does not wait for it

    auto wait = [&, cancelled = cancelled.get_future()]() -> asio::awaitable<std::error_code> {
      auto [ec, ok] = co_await async_queue_op(
          queue,
          [&](void* tag) {
            never.Set(queue.queue(), std::chrono::system_clock::now() + 1h, tag);
            starting.set_value();
            // Held until the cancellation has been emitted.
            EXPECT_EQ(cancelled.wait_for(kEventLimit), std::future_status::ready);
            start_done = true;
          },
          use_tuple);
      resumed_after_start = start_done.load();
      co_return ec;
    };
    outcome = asio::co_spawn(io, wait(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    EXPECT_EQ(starting.get_future().wait_for(kEventLimit), std::future_status::ready);
    signal.emit(asio::cancellation_type::terminal);
    cancelled.set_value();
    EXPECT_EQ(outcome.wait_for(kEventLimit), std::future_status::ready);
  }
  EXPECT_EQ(outcome.get(), asio::error::operation_aborted);
  EXPECT_TRUE(resumed_after_start);
  guard.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace brenlow
