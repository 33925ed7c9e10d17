#pragma once
// The asynchronous receive of a ChannelReceiver, for coroutines on the asio runtime.
// Kept apart from common/channel.h so that the mining threads, which only send, do not
// compile asio.
//
//   auto [ec, item] = co_await async_receive(rx, asio::experimental::as_tuple(asio::use_awaitable));
//
// Completion signature: void(std::error_code, std::optional<T>).
//   - an item: ec is clear and the item is set;
//   - every sender gone and the buffer drained: ec is clear and the item is empty;
//   - cancelled through the handler's cancellation slot (for example as the loser of
//     `a || b`): asio::error::operation_aborted, and no item is taken;
//   - a second receive while one is pending: asio::error::in_progress.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include "common/channel.h"

namespace brenlow {

namespace channel_detail {

template <typename T, typename Handler>
class AsyncWaiter final : public Waiter<T> {
 public:
  explicit AsyncWaiter(Handler handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  // Never runs the handler inline: the caller may be a sender's thread or the
  // initiating function itself.
  void complete(std::error_code ec, std::optional<T> item) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), work = std::move(work_), ec,
                          item = std::move(item)]() mutable {
      std::move(handler)(ec, std::move(item));
    });
  }

 private:
  Handler handler_;
  decltype(asio::make_work_guard(asio::get_associated_executor(std::declval<Handler&>()))) work_;
};

struct InitiateReceive {
  template <typename Handler, typename T>
  void operator()(Handler&& handler, std::shared_ptr<State<T>> state) const {
    using H = std::decay_t<Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_unique<AsyncWaiter<T, H>>(std::forward<Handler>(handler));
    if (!state) {
      waiter->complete({}, std::nullopt);
      return;
    }
    std::unique_ptr<Waiter<T>> ready;
    std::optional<T> item;
    std::error_code ec;
    {
      std::lock_guard lock(state->mutex);
      if (state->waiter) {
        ec = asio::error::in_progress;
        ready = std::move(waiter);
      } else {
        state->waiter = std::move(waiter);
        const std::uint64_t id = ++state->waiter_id;
        ready = state->take_waiter_if_ready(item);
        // Assigned under the lock, so no sender can complete the waiter before the
        // slot knows it; a cancellation arriving after completion finds another id.
        if (!ready && slot.is_connected()) {
          std::weak_ptr<State<T>> weak = state;
          slot.assign([weak, id](asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            std::unique_ptr<Waiter<T>> cancelled;
            {
              std::lock_guard inner(s->mutex);
              if (s->waiter && s->waiter_id == id) cancelled = std::move(s->waiter);
            }
            if (cancelled) cancelled->complete(asio::error::operation_aborted, std::nullopt);
          });
        }
      }
    }
    if (ready) ready->complete(ec, std::move(item));
  }
};

}  // namespace channel_detail

template <typename T, typename CompletionToken>
auto async_receive(ChannelReceiver<T>& receiver, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::error_code, std::optional<T>)>(
      channel_detail::InitiateReceive{}, token, receiver.state());
}

}  // namespace brenlow
