/*
 * Passes lines from many senders to one receiver through a bounded queue guarded by a mutex.
 * Waiting is done on two timers that never expire: a side that cannot go on waits on its timer,
 * and the other side cancels that timer after changing the state. Every woken waiter looks at the
 * state again, so a wake-up is only a hint. The count of senders and the receiver's open flag tell
 * each side when the other is gone.
 */
#include "client/stratum/line_channel.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace brenlow {

class LineChannel {
 public:
  // A capacity of 0 is raised to 1, as no line could ever enter a queue without room.
  LineChannel(const StratumStrand& strand, std::size_t capacity)
      : strand_(strand), capacity_(capacity == 0 ? 1 : capacity), room_(strand), items_(strand) {
    room_.expires_at(asio::steady_timer::time_point::max());
    items_.expires_at(asio::steady_timer::time_point::max());
  }

  // Guards the three fields below; the timers are not covered by it and are touched on the strand
  // instead.
  std::mutex mutex;
  std::deque<StratumLine> buffer;
  std::size_t senders = 0;
  bool receiver_open = true;

  std::size_t capacity() const noexcept { return capacity_; }
  // Waiters re-check the state when woken; a wake-up is posted so it lands after a
  // waiter that is just starting its wait.
  void wake_senders() {
    // The captured pointer keeps the channel alive until the posted handler has run, even if the
    // last handle goes meanwhile.
    asio::post(strand_, [this, keep = self_.lock()] { room_.cancel(); });
  }
  void wake_receiver() {
    asio::post(strand_, [this, keep = self_.lock()] { items_.cancel(); });
  }
  asio::steady_timer& room() noexcept { return room_; }
  asio::steady_timer& items() noexcept { return items_; }
  void set_self(const std::shared_ptr<LineChannel>& self) { self_ = self; }

 private:
  StratumStrand strand_;
  const std::size_t capacity_;
  asio::steady_timer room_;
  asio::steady_timer items_;
  // Weak, since a shared pointer to itself would keep the channel from ever being destroyed.
  std::weak_ptr<LineChannel> self_;
};


LineSender::LineSender(std::shared_ptr<LineChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

LineSender::LineSender(const LineSender& other) : channel_(other.channel_) {
  if (!channel_) return;
  std::lock_guard lock(channel_->mutex);
  ++channel_->senders;
}

LineSender& LineSender::operator=(LineSender&& other) noexcept {
  if (this != &other) {
    release();
    // The moved pointer carries its place in the sender count along, so the count does not change
    // here.
    channel_ = std::move(other.channel_);
  }
  return *this;
}

LineSender::~LineSender() { release(); }

void LineSender::release() noexcept {
  if (!channel_) return;
  bool last = false;
  {
    std::lock_guard lock(channel_->mutex);
    last = --channel_->senders == 0;
  }
  // Woken after the last sender leaves, the receiver finds the count at zero and ends once the
  // buffer is empty.
  if (last) channel_->wake_receiver();
  channel_.reset();
}

asio::awaitable<Status> LineSender::send(StratumLine line) const {
  if (!channel_) co_return Error("channel closed");
  for (;;) {
    {
      // The lock's scope closes before the wait below, so the mutex is never held across a
      // suspension. A wake-up reaches all waiting senders; those that find the queue full again
      // wait once more.
      std::lock_guard lock(channel_->mutex);
      if (!channel_->receiver_open) co_return Error("channel closed");
      if (channel_->buffer.size() < channel_->capacity()) {
        channel_->buffer.push_back(std::move(line));
        break;
      }
    }
    co_await channel_->room().async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // A wake-up also ends the wait with an error; only a cancellation of this coroutine ends the send.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Error("channel closed");
  }
  channel_->wake_receiver();
  co_return Status{};
}

LineReceiver::~LineReceiver() {
  if (!channel_) return;
  // Declared outside the lock's scope so that unsent lines are destroyed after the mutex is
  // released.
  std::deque<StratumLine> dropped;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_open = false;
    dropped.swap(channel_->buffer);
  }
  channel_->wake_senders();
}

std::optional<StratumLine> LineReceiver::try_receive() {
  std::optional<StratumLine> line;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->buffer.empty()) return std::nullopt;
    line.emplace(std::move(channel_->buffer.front()));
    channel_->buffer.pop_front();
  }
  channel_->wake_senders();
  return line;
}

asio::awaitable<std::optional<StratumLine>> LineReceiver::receive() {
  for (;;) {
    if (auto line = try_receive()) co_return line;
    {
      std::lock_guard lock(channel_->mutex);
      // A line may have been queued since try_receive looked. Checking again under the lock that
      // reads the sender count keeps a last line from being lost when its sender leaves right
      // after.
      if (!channel_->buffer.empty()) continue;
      if (channel_->senders == 0) co_return std::nullopt;
    }
    co_await channel_->items().async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
}

std::pair<LineSender, LineReceiver> make_line_channel(const StratumStrand& strand, std::size_t capacity) {
  auto channel = std::make_shared<LineChannel>(strand, capacity);
  // Must come before any handle is used, because wake-ups take their owning pointer from it.
  channel->set_self(channel);
  LineSender tx(channel);
  LineReceiver rx(std::move(channel));
  return {std::move(tx), std::move(rx)};
}

}  // namespace brenlow
