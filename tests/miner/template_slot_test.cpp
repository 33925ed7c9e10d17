#include "miner/template_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/wait.h"

namespace brenlow {
namespace {

using namespace std::chrono_literals;

// A stand-in for a mining state: a number, mutable scratch state that must not be
// shared between copies, and a shared payload whose release can be observed.
struct Work {
  int id = 0;
  int scratch = 0;
  std::shared_ptr<int> payload = std::make_shared<int>(0);
};
using Slot = BasicTemplateSlot<Work>;
using Value = BasicSlotValue<Work>;

Value work(int id) { return Value(Work{id}); }

using testing::eventually;

TEST(TemplateSlotTest, FirstLookSeesNoWorkAndOnlyTheLatestValueAfterThat) {
  auto [pub, rx] = Slot::create();
  EXPECT_EQ(pub.version(), 1u);
  EXPECT_EQ(rx.last_seen(), 0u);

  auto first = rx.wait_for_update();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->kind(), Value::NoWork);
  EXPECT_EQ(rx.last_seen(), 1u);

  auto none = rx.check_for_update();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(pub.publish(work(i)).ok());
  auto latest = rx.check_for_update();
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->work().id, 3);
  EXPECT_EQ(rx.last_seen(), 4u);
  EXPECT_FALSE(rx.check_for_update()->has_value());
}

TEST(TemplateSlotTest, ReadersGetIndependentCopiesSharingThePayload) {
  auto [pub, rx1] = Slot::create();
  auto rx2 = rx1;
  ASSERT_TRUE(pub.publish(work(9)).ok());
  auto a = rx1.check_for_update();
  auto b = rx2.check_for_update();
  ASSERT_TRUE(a->has_value() && b->has_value());
  (*a)->work().scratch = 77;
  EXPECT_EQ((*b)->work().scratch, 0);
  EXPECT_EQ((*a)->work().payload, (*b)->work().payload);
}

TEST(TemplateSlotTest, ReceiverCountAndPublishWithoutReceivers) {
  auto [pub, rx] = Slot::create();
  EXPECT_EQ(pub.receiver_count(), 1u);
  {
    auto copy = rx;
    EXPECT_EQ(pub.receiver_count(), 2u);
  }
  EXPECT_EQ(pub.receiver_count(), 1u);
  rx.release();
  EXPECT_EQ(pub.receiver_count(), 0u);

  Value v = work(5);
  std::weak_ptr<int> payload = v.work().payload;
  auto r = pub.publish(std::move(v));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Channel is closed");
  EXPECT_EQ(r.error().debug(), "ChannelClosed(())");
  EXPECT_EQ(pub.version(), 1u);
  EXPECT_TRUE(payload.expired());  // the refused value was released
}

TEST(TemplateSlotTest, ClosedSlotRefusesEveryLookButKeepsTheValueForTheReceivers) {
  auto [pub, rx] = Slot::create();
  Value v = work(1);
  std::weak_ptr<int> payload = v.work().payload;
  ASSERT_TRUE(pub.publish(std::move(v)).ok());
  pub.close();
  EXPECT_FALSE(rx.check_for_update().ok());
  EXPECT_FALSE(rx.wait_for_update().ok());
  EXPECT_FALSE(payload.expired());
  rx.release();
  EXPECT_TRUE(payload.expired());
}

TEST(TemplateSlotConcurrencyTest, PublishAndCloseCommandWakeAWaiter) {
  auto [pub, rx] = Slot::create();
  ASSERT_EQ(rx.wait_for_update()->kind(), Value::NoWork);  // now up to date

  // Each wait sleeps before this test publishes what ends it; a wait that returned
  // without a publish would hand out something else than the thread expects.
  const auto watch = rx;
  std::atomic<bool> got_work{false}, got_close{false};
  std::thread t([&, rx = std::move(rx)]() mutable {
    auto v = rx.wait_for_update();
    EXPECT_TRUE(v.ok() && v->is_work() && v->work().id == 7);
    got_work = true;
    v = rx.wait_for_update();
    EXPECT_TRUE(v.ok() && v->kind() == Value::CloseCommand);
    got_close = true;
  });
  ASSERT_TRUE(eventually([&] { return watch.sleeping_receivers() == 1; }));
  std::this_thread::sleep_for(20ms);  // only a further look: a wait never ends by itself
  EXPECT_FALSE(got_work.load());  // nothing new: it sleeps
  ASSERT_TRUE(pub.publish(work(7)).ok());
  EXPECT_TRUE(eventually(got_work));
  ASSERT_TRUE(eventually([&] { return watch.sleeping_receivers() == 1; }));
  std::this_thread::sleep_for(20ms);  // only a further look
  EXPECT_FALSE(got_close.load());
  ASSERT_TRUE(pub.publish(Value::CloseCommand).ok());
  EXPECT_TRUE(eventually(got_close));
  t.join();
}

TEST(TemplateSlotConcurrencyTest, ReleasingThePublisherWakesEveryWaiterWithChannelClosed) {
  auto [pub, rx] = Slot::create();
  ASSERT_TRUE(rx.wait_for_update().ok());
  std::atomic<int> closed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&closed, rx = rx]() mutable {
      auto v = rx.wait_for_update();
      if (!v.ok() && v.error() == ChannelClosed{}) ++closed;
    });
  }
  ASSERT_TRUE(eventually([&] { return rx.sleeping_receivers() == 3; }));
  std::this_thread::sleep_for(20ms);  // only a further look: a wait never ends by itself
  EXPECT_EQ(closed.load(), 0);
  { auto gone = std::move(pub); }
  for (auto& w : waiters) w.join();
  EXPECT_EQ(closed.load(), 3);
}

// A worker's pause between failed attempts ends as soon as there is something to see: a
// publish, the slot's end, or a stop request. The pause is far longer than any wait here,
// so one that ran its full length fails the test instead of passing slowly.
TEST(TemplateSlotConcurrencyTest, APauseEndsAtAPublishAClosedSlotOrAStopRequest) {
  enum class End { Publish, SlotClosed, StopRequest };
  for (const End end : {End::Publish, End::SlotClosed, End::StopRequest}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto [pub, rx] = Slot::create();
    ASSERT_TRUE(rx.wait_for_update().ok());  // up to date: nothing to see yet
    const auto watch = rx;
    std::stop_source stop;
    std::atomic<bool> returned{false};
    std::thread t([&, rx = std::move(rx)]() mutable {
      rx.pause_unless_updated(std::chrono::minutes(30), stop.get_token());
      returned = true;
    });
    // Asleep before the end comes: a pause that never slept must not pass.
    EXPECT_TRUE(eventually([&] { return watch.sleeping_receivers() == 1; }));
    switch (end) {
      case End::Publish: ASSERT_TRUE(pub.publish(work(1)).ok()); break;
      case End::SlotClosed: { auto gone = std::move(pub); } break;
      case End::StopRequest: stop.request_stop(); break;
    }
    EXPECT_TRUE(eventually(returned));
    if (!returned) stop.request_stop();  // lets the thread go on failure
    t.join();
  }
}

TEST(TemplateSlotConcurrencyTest, AWakeUpWithoutPublishDoesNotRepeatAVersion) {
  // A stop request on one waiter wakes every waiter on the slot's condition; the
  // others must go back to sleep instead of taking the same version again.
  auto [pub, rx] = Slot::create();
  ASSERT_TRUE(pub.publish(work(1)).ok());
  ASSERT_EQ(rx.wait_for_update()->work().id, 1);

  std::stop_source stop_a;
  std::atomic<bool> a_done{false}, b_done{false};
  std::thread a([&, rx = rx]() mutable {
    auto v = rx.wait_for_update(stop_a.get_token());
    EXPECT_TRUE(v.ok() && v->kind() == Value::CloseCommand);
    a_done = true;
  });
  std::thread b([&, rx = rx]() mutable {
    auto v = rx.wait_for_update();
    EXPECT_TRUE(v.ok() && v->is_work() && v->work().id == 2);
    EXPECT_EQ(rx.last_seen(), 3u);
    b_done = true;
  });
  // Both asleep, so that a's wake-up reaches b.
  ASSERT_TRUE(eventually([&] { return rx.sleeping_receivers() == 2; }));
  stop_a.request_stop();
  EXPECT_TRUE(eventually(a_done));
  a.join();
  std::this_thread::sleep_for(20ms);  // only a further look: b has no version to take
  EXPECT_FALSE(b_done.load());
  ASSERT_TRUE(pub.publish(work(2)).ok());
  EXPECT_TRUE(eventually(b_done));
  b.join();
}

TEST(TemplateSlotConcurrencyTest, ReadersNeverSeeAVersionTwiceOrGoBackwards) {
  constexpr int kPublishes = 2000;
  auto [pub, rx] = Slot::create();
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([rx = rx, r]() mutable {
      int last = -1;
      for (;;) {
        // Half the readers poll like a mining worker, half block like an idle one.
        auto v = r % 2 == 0 ? rx.wait_for_update()
                            : [&rx]() -> Result<Value, ChannelClosed> {
                                for (;;) {
                                  auto c = rx.check_for_update();
                                  if (!c.ok()) return c.error();
                                  if (c->has_value()) return std::move(**c);
                                  std::this_thread::yield();
                                }
                              }();
        if (!v.ok()) return;
        if (v->kind() == Value::CloseCommand) return;
        if (!v->is_work()) continue;
        // Values are published in increasing order, one version each, so a repeat or
        // a step back means a version was handed out twice or out of step with it.
        EXPECT_GT(v->work().id, last);
        EXPECT_EQ(rx.last_seen(), static_cast<std::uint64_t>(v->work().id) + 1);
        last = v->work().id;
      }
    });
  }
  for (int i = 1; i <= kPublishes; ++i) ASSERT_TRUE(pub.publish(work(i)).ok());
  ASSERT_TRUE(pub.publish(Value::CloseCommand).ok());
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace brenlow
