#include "client/async_channel.h"

#include <gtest/gtest.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/task.h"
#include "common/async_gate.h"
#include "common/wait.h"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs `body` on a runtime of `threads` threads and returns its result.
template <typename T>
T run(asio::awaitable<T> body, int threads = 1) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(body), asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  return result.get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Goes on after what is already queued on the runtime: on one thread, a completion posted
// before this call runs before it returns.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncChannelTest, FullChannelMakesSendersWaitAndKeepsTheOrder) {
  const auto log = run([]() -> asio::awaitable<std::vector<std::string>> {
    auto [tx, rx] = make_async_channel<std::string>(2);
    std::vector<std::string> log;
    auto ex = co_await asio::this_coro::executor;
    // Two senders; the third send finds the channel full and waits for a receive.
    asio::co_spawn(
        ex,
        [](std::vector<std::string>& log, AsyncSender<std::string> a,
           AsyncSender<std::string> b) -> asio::awaitable<void> {
          for (const std::string v : {"a", "b", "c"}) {
            auto [ec] = co_await (v == "b" ? b : a).async_send(v, use_tuple);
            log.push_back("sent " + v + (ec ? " failed" : ""));
          }
        }(log, tx, tx),
        asio::detached);
    tx.release();
    // One thread: "c" is offered in the step that logs "sent b", and a completion of it that
    // did not wait would be queued before the round after. The senders need a few rounds.
    for (int round = 0; round < 100 && log.size() < 2; ++round) co_await yield();
    co_await yield();
    EXPECT_EQ(log, (std::vector<std::string>{"sent a", "sent b"}));
    std::vector<std::string> got;
    while (true) {
      auto [ec, item] = co_await rx.async_receive(use_tuple);
      if (ec || !item) break;
      got.push_back(*item);
    }
    log.insert(log.end(), got.begin(), got.end());
    co_return log;
  }());
  // "c" went in once "a" was taken; the channel ended after the senders' coroutine.
  EXPECT_EQ(log, (std::vector<std::string>{"sent a", "sent b", "sent c", "a", "b", "c"}));
}

TEST(AsyncChannelTest, WaitingSendsGoInInTheOrderTheyStarted) {
  std::vector<int> sent, got;
  run([&]() -> asio::awaitable<void> {
    auto [tx, rx] = make_async_channel<int>(1);
    auto ex = co_await asio::this_coro::executor;
    auto [first] = co_await tx.async_send(0, use_tuple);
    EXPECT_FALSE(first);
    // Offered one after another with plain handlers: the channel is full, so all three wait.
    for (int v : {1, 2, 3}) {
      tx.async_send(v, asio::bind_executor(ex, [&sent, v](std::error_code ec) {
        if (!ec) sent.push_back(v);
      }));
    }
    tx.release();
    while (true) {
      auto [ec, item] = co_await rx.async_receive(use_tuple);
      if (ec || !item) break;
      got.push_back(*item);
    }
  }());
  // Each receive made room for the oldest waiting send.
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3}));
}

TEST(AsyncChannelTest, CancelledSendDropsItsValue) {
  const auto got = run([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = make_async_channel<int>(1);
    (void)co_await tx.async_send(1, use_tuple);
    auto winner = co_await (tx.async_send(2, use_tuple) || sleep_for(20ms));
    EXPECT_EQ(winner.index(), 1u);  // the send was still waiting when it was abandoned
    tx.release();
    std::vector<int> got;
    while (true) {
      auto [ec, item] = co_await rx.async_receive(use_tuple);
      if (ec || !item) break;
      got.push_back(*item);
    }
    co_return got;
  }());
  EXPECT_EQ(got, std::vector<int>{1});
}

TEST(AsyncChannelTest, ReceiverSeesTheEndOnlyAfterTheLastSenderAndTheBuffer) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_async_channel<int>(3);
    auto tx2 = tx;
    for (int i = 0; i < 3; ++i) {
      auto [ec] = co_await tx.async_send(i, use_tuple);
      EXPECT_FALSE(ec);
    }
    tx.release();
    tx2.release();
    for (int i = 0; i < 3; ++i) {
      auto [ec, item] = co_await rx.async_receive(use_tuple);
      EXPECT_FALSE(ec);
      EXPECT_EQ(item, std::optional<int>(i));
    }
    auto [ec, end] = co_await rx.async_receive(use_tuple);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(end.has_value());
  }());
}

TEST(AsyncChannelTest, ReleasedReceiverFailsWaitingAndLaterSends) {
  // Two threads: the waiting send completes on the runtime while the releasing thread goes on.
  const auto results = run(
      []() -> asio::awaitable<std::vector<std::error_code>> {
        auto [tx, rx] = make_async_channel<std::unique_ptr<int>>(1);
        std::vector<std::error_code> results;
        auto [first] = co_await tx.async_send(std::make_unique<int>(1), use_tuple);
        results.push_back(first);
        // Offered here and now with a plain handler: the channel is full, so the send waits
        // before the releasing thread starts.
        testing::AsyncGate second_done;
        std::error_code second;
        tx.async_send(std::make_unique<int>(2),
                      asio::bind_executor(co_await asio::this_coro::executor, [&](std::error_code ec) {
                        second = ec;
                        second_done.open();
                      }));
        std::thread releaser([rx = std::move(rx)]() mutable { rx.release(); });
        co_await second_done.async_wait(use_tuple);
        releaser.join();
        results.push_back(second);
        auto [third] = co_await tx.async_send(std::make_unique<int>(3), use_tuple);
        results.push_back(third);
        co_return results;
      }(),
      2);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(results[0]);
  EXPECT_EQ(results[1], asio::error::broken_pipe);
  EXPECT_EQ(results[2], asio::error::broken_pipe);
}

TEST(AsyncChannelTest, CancelledReceiveTakesNothing) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_async_channel<int>(1);
    auto winner = co_await (rx.async_receive(use_tuple) || sleep_for(20ms));
    EXPECT_EQ(winner.index(), 1u);
    auto [ec] = co_await tx.async_send(7, use_tuple);
    EXPECT_FALSE(ec);
    auto [rec, item] = co_await rx.async_receive(use_tuple);
    EXPECT_FALSE(rec);
    EXPECT_EQ(item, std::optional<int>(7));
  }());
}

TEST(TaskHandleTest, AbortEndsATaskAtItsWaitAndReleasesWhatItHolds) {
  asio::io_context io;
  auto [tx, rx] = make_async_channel<int>(1);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  std::atomic<int> received{0};
  TaskHandle task = spawn_task(io.get_executor(), [](AsyncReceiver<int> rx, [[maybe_unused]] std::shared_ptr<int> held,
                                                     std::atomic<int>& received) -> asio::awaitable<void> {
    while (true) {
      auto [ec, item] = co_await rx.async_receive(use_tuple);
      if (ec || !item) co_return;
      ++received;
    }
  }(std::move(rx), std::move(held), received));
  std::thread runner([&] { io.run(); });
  (void)run([&]() -> asio::awaitable<int> {
    auto [ec] = co_await tx.async_send(1, use_tuple);
    co_return ec ? 0 : 1;
  }());
  testing::eventually([&] { return received.load() != 0; });
  EXPECT_EQ(received.load(), 1);
  task.abort();
  runner.join();  // nothing is left to run once the task has ended
  EXPECT_TRUE(watch.expired());
  // The receiver went with the task.
  auto refused = run([&]() -> asio::awaitable<std::error_code> {
    auto [ec] = co_await tx.async_send(2, use_tuple);
    co_return ec;
  }());
  EXPECT_EQ(refused, asio::error::broken_pipe);
}

}  // namespace
}  // namespace brenlow
