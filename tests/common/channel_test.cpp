#include "common/channel.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/channel_async.h"
#include "common/wait.h"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

using testing::eventually;
using testing::kEventLimit;

// True once `count` senders sleep in the channel of `rx`, waiting for room.
template <typename T>
bool senders_block(const ChannelReceiver<T>& rx, std::size_t count) {
  return eventually([&] {
    std::lock_guard lock(rx.state()->mutex);
    return rx.state()->blocked_senders == count;
  });
}

TEST(ChannelTest, BufferedItemsSurviveTheLastSender) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(3);
  // The copy counts as a sender of its own, so releasing tx alone must not end the channel.
  auto tx2 = tx;
  // The capacity is 3, so these sends fit without a receiver; a fourth would block this single
  // thread for good.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send_blocking(std::make_unique<int>(i)).ok());
  tx.release();
  EXPECT_FALSE(rx.finished());  // tx2 is still there
  tx2.release();
  EXPECT_FALSE(rx.finished());  // gone, but three items wait
  for (int i = 0; i < 3; ++i) {
    auto item = rx.try_receive();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(**item, i);
  }
  EXPECT_TRUE(rx.finished());
  EXPECT_FALSE(rx.receive_blocking().has_value());
}

TEST(ChannelTest, SendFailsAtOnceWithoutReceiverAndHandsTheValueBack) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  rx.release();
  // The pointer is moved into the call, so the test can see 42 again only through the error's
  // value.
  auto r = tx.send_blocking(std::make_unique<int>(42));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().closed());
  EXPECT_EQ(r.error().message(), "channel closed");
  ASSERT_TRUE(r.error().value);
  EXPECT_EQ(*r.error().value, 42);
}

TEST(ChannelTest, ClosedReceiverRefusesSendsButKeepsWhatIsBuffered) {
  auto [tx, rx] = make_channel<int>(2);
  ASSERT_TRUE(tx.send_blocking(1).ok());
  rx.close();
  // One of the two slots is still free, so the refusal comes from close() and not from a full
  // buffer.
  auto r = tx.send_blocking(2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().value, 2);
  EXPECT_EQ(rx.try_receive(), 1);
}

TEST(ChannelConcurrencyTest, BlockedSenderWakesWhenTheReceiverTakes) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send_blocking(1).ok());

  std::atomic<bool> second_sent{false};
  std::thread t1([&, tx = tx] {
    EXPECT_TRUE(tx.send_blocking(2).ok());
    second_sent = true;
  });
  EXPECT_TRUE(senders_block(rx, 1));
  EXPECT_FALSE(second_sent.load());  // full: the sender waits
  EXPECT_EQ(rx.receive_blocking(), 1);
  EXPECT_TRUE(eventually(second_sent));
  t1.join();
  EXPECT_EQ(rx.try_receive(), 2);
}

// Every sender waiting for room fails with "channel closed", getting its value back, once
// the receiving side closes or goes. Two wait, so a wake-up that reaches only one fails.
TEST(ChannelConcurrencyTest, BlockedSendersFailWhenTheReceiverClosesOrIsReleased) {
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "close");
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_TRUE(tx.send_blocking(1).ok());
    std::stop_source unblock;  // lets a sender that was never woken go on failure
    std::array<std::string, 2> outcome;  // written by each sender before it counts itself
    std::atomic<int> ended{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
      senders.emplace_back([&, i, tx = tx] {
        auto r = tx.send_blocking(10 + i, unblock.get_token());
        outcome[i] = r.ok() ? "sent" : std::string(r.error().message()) + " " + std::to_string(r.error().value);
        ++ended;
      });
    }
    EXPECT_TRUE(senders_block(rx, 2));
    EXPECT_EQ(ended.load(), 0);
    if (release) {
      rx.release();
    } else {
      rx.close();
    }
    EXPECT_TRUE(eventually([&] { return ended.load() == 2; }));
    unblock.request_stop();
    for (auto& t : senders) t.join();
    EXPECT_EQ(outcome, (std::array<std::string, 2>{"channel closed 10", "channel closed 11"}));
  }
}

TEST(ChannelConcurrencyTest, StopRequestInterruptsABlockedSend) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send_blocking(1).ok());
  std::stop_source stop;
  std::atomic<bool> done{false};
  std::thread t([&, tx = tx] {
    auto r = tx.send_blocking(2, stop.get_token());
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().closed());
    EXPECT_EQ(r.error().value, 2);
    done = true;
  });
  EXPECT_TRUE(senders_block(rx, 1));
  EXPECT_FALSE(done.load());
  stop.request_stop();
  EXPECT_TRUE(eventually(done));
  t.join();
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_FALSE(rx.try_receive().has_value());  // the interrupted value never went in
}

TEST(ChannelConcurrencyTest, AwaitableReceiveGetsEveryItemThenTheEnd) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(2);

  // One counter per value: sender t sends t * 200 + i, so item 5 of sender 3 is 605, and the
  // values run from 0 to 799.
  std::vector<int> seen(kThreads * kPerThread, 0);
  bool ended = false;
  asio::co_spawn(
      io,
      [&rx = rx, &seen, &ended]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, item] = co_await async_receive(rx, asio::experimental::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(ec);
          // An empty item with a clear error marks the end of the channel.
          if (!item) break;
          ++seen.at(*item);
        }
        ended = true;
      },
      asio::detached);

  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t, tx = tx] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(tx.send_blocking(t * kPerThread + i).ok());
    });
  }
  // The test's own sender must go as well as the threads' copies, or the coroutine would wait
  // forever and runner would never be joined.
  tx.release();
  std::thread runner([&io] { io.run(); });
  for (auto& s : senders) s.join();
  runner.join();  // returns once the coroutine has seen the end

  EXPECT_TRUE(ended);
  for (int count : seen) EXPECT_EQ(count, 1);
}

TEST(ChannelConcurrencyTest, CancelledReceiveTakesNoItem) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(4);
  std::vector<int> got;
  std::promise<void> race_over;
  asio::co_spawn(
      io,
      [&rx = rx, &got, &io, &race_over]() -> asio::awaitable<void> {
        // The timer wins the race; the pending receive is cancelled.
        asio::steady_timer timer(io, 20ms);
        // The operator cancels the loser and resumes after both operations have completed. Nothing
        // has been sent yet, so the timer, operand 1, must win.
        auto first = co_await (async_receive(rx, asio::experimental::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(first.index(), 1u);
        race_over.set_value();
        // The channel still works afterwards and nothing was lost.
        for (;;) {
          auto [ec, item] = co_await async_receive(rx, asio::experimental::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(ec);
          if (!item) break;
          got.push_back(*item);
        }
      },
      asio::detached);
  // The sender is moved, not copied: when this thread ends no sender is left, which ends the
  // receive loop and lets io.run() return.
  std::thread sender([tx = std::move(tx), race_over = race_over.get_future()]() mutable {
    // Sends only once the timer has won, so an item can only reach the cancelled receive if
    // its cancellation left it behind.
    EXPECT_EQ(race_over.wait_for(kEventLimit), std::future_status::ready);
    EXPECT_TRUE(tx.send_blocking(7).ok());
    EXPECT_TRUE(tx.send_blocking(8).ok());
  });
  io.run();
  sender.join();
  EXPECT_EQ(got, (std::vector<int>{7, 8}));
}

}  // namespace
}  // namespace brenlow
