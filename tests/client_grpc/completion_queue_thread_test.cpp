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
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace brenlow {
namespace {

using namespace std::chrono_literals;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

TEST(CompletionQueueOpTest, CancellationReachesTheNextWaitWhenAnOperationCompletedWhileItWasStarting) {
  // The thread that starts an operation is held up right after handing it to gRPC, as a busy
  // machine can do; meanwhile the operation completes, and another thread of the runtime
  // takes the coroutine on to its next wait. Cancelling that wait must end it.
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  std::atomic<bool> next_waiting{false};
  std::atomic<bool> first_result{false};
  std::future<std::size_t> outcome;
  {
    CompletionQueueThread queue;
    grpc::Alarm at_once;

    auto waits = [&]() -> asio::awaitable<void> {
      auto [first_ec, first_ok] = co_await async_queue_op(
          queue,
          [&](void* tag) {
            at_once.Set(queue.queue(), std::chrono::system_clock::now(), tag);
            for (auto until = std::chrono::steady_clock::now() + 5s;
                 !next_waiting && std::chrono::steady_clock::now() < until;) {
              std::this_thread::sleep_for(1ms);
            }
            std::this_thread::sleep_for(50ms);  // the next wait is in place by now
          },
          use_tuple);
      first_result = !first_ec && first_ok;
      asio::steady_timer next(co_await asio::this_coro::executor, 1h);
      next_waiting = true;
      co_await next.async_wait(use_tuple);
    };
    auto race = [&]() -> asio::awaitable<std::size_t> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
      auto winner = co_await (waits() || timer.async_wait(asio::use_awaitable));
      co_return winner.index();
    };
    outcome = asio::co_spawn(io, race(), asio::use_future);
    EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready);
  }
  if (outcome.wait_for(0s) != std::future_status::ready) io.stop();  // ends the hour's wait on failure
  guard.reset();
  for (auto& t : threads) t.join();
  if (outcome.wait_for(0s) == std::future_status::ready) {
    EXPECT_EQ(outcome.get(), 1u);  // the timer won and the next wait was let go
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

  std::atomic<bool> starting{false};
  std::atomic<bool> start_done{false};
  std::atomic<bool> resumed_after_start{false};
  asio::cancellation_signal signal;
  std::future<std::error_code> outcome;
  {
    CompletionQueueThread queue;
    grpc::Alarm never;  // cancelled when it goes, so the queue's shutdown does not wait for it

    auto wait = [&]() -> asio::awaitable<std::error_code> {
      auto [ec, ok] = co_await async_queue_op(
          queue,
          [&](void* tag) {
            never.Set(queue.queue(), std::chrono::system_clock::now() + 1h, tag);
            starting = true;
            std::this_thread::sleep_for(300ms);  // the cancellation arrives meanwhile
            start_done = true;
          },
          use_tuple);
      resumed_after_start = start_done.load();
      co_return ec;
    };
    outcome = asio::co_spawn(io, wait(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    for (auto until = std::chrono::steady_clock::now() + 5s; !starting && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(starting);
    signal.emit(asio::cancellation_type::terminal);
    EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready);
  }
  EXPECT_EQ(outcome.get(), asio::error::operation_aborted);
  EXPECT_TRUE(resumed_after_start);
  guard.reset();
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace brenlow
