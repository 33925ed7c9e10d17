#pragma once
// A bounded channel with many senders and one receiver.
//
// Senders are plain threads (mining workers) that block while the channel is full;
// the receiver is a coroutine on the async runtime (see common/channel_async.h). We
// keep our own because the runtime's channel drops buffered items on close and does
// not wake a blocked sender. The channel ends for the receiver only once the last
// sender is gone *and* every buffered item has been taken.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/result.h"

namespace brenlow {

// Why a send failed; the value travels back to the caller.
template <typename T>
struct SendError {
  enum class Kind { Closed, Stopped };
  Kind kind;
  T value;

  bool closed() const noexcept { return kind == Kind::Closed; }
  // Display text: "channel closed" when the receiving side is gone.
  std::string_view message() const noexcept {
    return kind == Kind::Closed ? std::string_view("channel closed")
                                : std::string_view("send interrupted by a stop request");
  }
};

namespace channel_detail {

// A pending asynchronous receive. complete() is called at most once, without the
// channel's lock held, with the item or nullopt at the end of the channel.
template <typename T>
struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete(std::error_code ec, std::optional<T> item) = 0;
};

template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable_any not_full;  // blocked senders
  std::condition_variable_any not_empty;  // a blocking receiver
  std::deque<T> buffer;
  const std::size_t capacity;
  std::size_t senders = 0;
  std::size_t blocked_senders = 0;  // waiting for room; lets a test see that a sender blocks
  bool receiver_open = true;
  std::unique_ptr<Waiter<T>> waiter;
  std::uint64_t waiter_id = 0;  // identifies the current waiter for cancellation

  // With the lock held: hands an item (or the end) to a pending async receive.
  // Returns the waiter to complete once the lock is released.
  std::unique_ptr<Waiter<T>> take_waiter_if_ready(std::optional<T>& item_out) {
    if (!waiter) return nullptr;
    if (!buffer.empty()) {
      item_out.emplace(std::move(buffer.front()));
      buffer.pop_front();
      not_full.notify_one();
      return std::move(waiter);
    }
    if (senders == 0) return std::move(waiter);
    return nullptr;
  }
};

}  // namespace channel_detail

template <typename T>
class ChannelReceiver;

template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;
  ChannelSender(const ChannelSender& other) : state_(other.state_) { attach(); }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(const ChannelSender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  ChannelSender& operator=(ChannelSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelSender() { release(); }

  bool valid() const noexcept { return state_ != nullptr; }

  // Puts `value` into the channel, waiting while it is full. Fails at once, handing
  // the value back, when the receiving side is closed or released; fails with
  // Kind::Stopped when `stop` is requested while waiting for room.
  Result<void, SendError<T>> send_blocking(T value, std::stop_token stop = {}) const {
    using Err = SendError<T>;
    if (!state_) return Err{Err::Kind::Closed, std::move(value)};
    auto& s = *state_;
    std::unique_ptr<channel_detail::Waiter<T>> ready;
    std::optional<T> handed;
    {
      std::unique_lock lock(s.mutex);
      // Seen under the lock only while this sender sleeps in the wait: a send that finds
      // room at once never releases the lock in between.
      ++s.blocked_senders;
      const bool has_room = s.not_full.wait(lock, stop, [&] {
        return !s.receiver_open || s.buffer.size() < s.capacity;
      });
      --s.blocked_senders;
      if (!s.receiver_open) return Err{Err::Kind::Closed, std::move(value)};
      if (!has_room) return Err{Err::Kind::Stopped, std::move(value)};
      s.buffer.push_back(std::move(value));
      ready = s.take_waiter_if_ready(handed);
      s.not_empty.notify_one();
    }
    if (ready) ready->complete({}, std::move(handed));
    return {};
  }

  // Drops this handle; when it was the last sender, the receiver sees the end of the
  // channel after the buffered items.
  void release() noexcept {
    if (!state_) return;
    auto& s = *state_;
    std::unique_ptr<channel_detail::Waiter<T>> ready;
    std::optional<T> handed;
    {
      std::lock_guard lock(s.mutex);
      if (--s.senders == 0) {
        ready = s.take_waiter_if_ready(handed);
        s.not_empty.notify_all();
      }
    }
    if (ready) ready->complete({}, std::move(handed));
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t);

  explicit ChannelSender(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {
    attach();
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { release(); }

  bool valid() const noexcept { return state_ != nullptr; }

  // Takes the next item without waiting. nullopt when the buffer is empty; check
  // finished() to tell "nothing yet" from "no more ever".
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.buffer.empty()) return std::nullopt;
    std::optional<T> item(std::move(s.buffer.front()));
    s.buffer.pop_front();
    s.not_full.notify_one();
    return item;
  }

  // Waits for the next item on a plain thread; nullopt once every sender is gone and
  // the buffer is drained, or when `stop` is requested.
  std::optional<T> receive_blocking(std::stop_token stop = {}) {
    if (!state_) return std::nullopt;
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.not_empty.wait(lock, stop, [&s] { return !s.buffer.empty() || s.senders == 0; });
    if (s.buffer.empty()) return std::nullopt;
    std::optional<T> item(std::move(s.buffer.front()));
    s.buffer.pop_front();
    s.not_full.notify_one();
    return item;
  }

  // True once every sender is gone and nothing is left in the buffer.
  bool finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->buffer.empty();
  }

  // Refuses further sends (blocked senders fail with "channel closed"); what is
  // already buffered can still be taken.
  void close() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    state_->not_full.notify_all();
  }

  // Drops the receiving side: buffered items are released and every sender, blocked
  // or not, fails from now on.
  void release() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    std::unique_ptr<channel_detail::Waiter<T>> waiter;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      dropped.swap(state_->buffer);
      waiter = std::move(state_->waiter);
      state_->not_full.notify_all();
    }
    state_.reset();
    // Released outside the lock: an item's destructor may do anything.
  }

  // For the async receive (common/channel_async.h).
  const std::shared_ptr<channel_detail::State<T>>& state() const noexcept { return state_; }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_channel(std::size_t);

  explicit ChannelReceiver(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<channel_detail::State<T>> state_;
};

// A new channel holding at most `capacity` items (at least 1), with one sender.
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  ChannelSender<T> tx(state);
  ChannelReceiver<T> rx(std::move(state));
  return {std::move(tx), std::move(rx)};
}

}  // namespace brenlow
