#pragma once
// A bounded channel between coroutines on the asio runtime: many senders, one receiver,
// an awaitable send that waits while the channel is full and an awaitable receive, both
// honouring cancellation. Used for the clients' outgoing messages, where every producer
// is a coroutine (the found-block channel, fed by plain threads, is common/channel.h).
//
// The receiver sees the end of the channel once every sender handle is gone and the
// buffer is drained. Once the receiver is gone, every send, waiting or new, fails.
// Waiting sends complete in the order in which they started.
//
//   std::error_code ec = co_await tx.async_send(value, asio::experimental::as_tuple(asio::use_awaitable));
//   auto [ec, item] = co_await rx.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
//
// Send completion: void(std::error_code): clear when the value went in;
//   asio::error::broken_pipe when the receiving side is gone (display "channel closed");
//   asio::error::operation_aborted when cancelled while waiting (the value is dropped).
// Receive completion: void(std::error_code, std::optional<T>): an item, or an empty
//   optional at the end; asio::error::operation_aborted when cancelled; in_progress for a
//   second receive while one waits.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace brenlow {

// Display text of a send that failed because the receiving side is gone.
inline constexpr std::string_view kChannelClosedText = "channel closed";

namespace async_channel_detail {

// A pending operation's handler; complete() posts it to its own executor, never inline,
// and is called without the channel's lock held.
template <typename... Args>
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(Args... args) = 0;
};

template <typename Handler, typename... Args>
class PostedCompletion final : public Completion<Args...> {
 public:
  explicit PostedCompletion(Handler handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  void complete(Args... args) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), work = std::move(work_), ... a = std::move(args)]() mutable {
      std::move(handler)(std::move(a)...);
    });
  }

 private:
  Handler handler_;
  decltype(asio::make_work_guard(asio::get_associated_executor(std::declval<Handler&>()))) work_;
};

template <typename T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  using SendDone = Completion<std::error_code>;
  using ReceiveDone = Completion<std::error_code, std::optional<T>>;

  struct WaitingSend {
    std::uint64_t id;
    T value;
    std::unique_ptr<SendDone> done;
  };

  std::mutex mutex;
  std::deque<T> buffer;
  std::deque<WaitingSend> waiting_sends;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_open = true;
  std::unique_ptr<ReceiveDone> receive;
  std::uint64_t next_id = 0;
  std::uint64_t receive_id = 0;

  // With the lock held: moves the first waiting send into the buffer when there is room.
  std::unique_ptr<SendDone> admit_waiting_send() {
    if (waiting_sends.empty() || buffer.size() >= capacity) return nullptr;
    auto w = std::move(waiting_sends.front());
    waiting_sends.pop_front();
    buffer.push_back(std::move(w.value));
    return std::move(w.done);
  }
};

}  // namespace async_channel_detail

template <typename T>
class AsyncReceiver;

template <typename T>
class AsyncSender {
 public:
  AsyncSender() = default;
  AsyncSender(const AsyncSender& other) : state_(other.state_) { attach(); }
  AsyncSender(AsyncSender&&) noexcept = default;
  AsyncSender& operator=(const AsyncSender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      attach();
    }
    return *this;
  }
  AsyncSender& operator=(AsyncSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~AsyncSender() { release(); }

  bool valid() const noexcept { return state_ != nullptr; }

  template <typename CompletionToken>
  auto async_send(T value, CompletionToken&& token) const {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(InitiateSend{}, token, state_,
                                                                        std::move(value));
  }

  // Drops this handle; the last one ends the channel for the receiver after the buffer.
  void release() noexcept {
    if (!state_) return;
    auto& s = *state_;
    std::unique_ptr<typename State::ReceiveDone> ended;
    {
      std::lock_guard lock(s.mutex);
      if (--s.senders == 0 && s.buffer.empty() && s.receive) ended = std::move(s.receive);
    }
    if (ended) ended->complete({}, std::nullopt);
    state_.reset();
  }

 private:
  using State = async_channel_detail::State<T>;
  template <typename U>
  friend std::pair<AsyncSender<U>, AsyncReceiver<U>> make_async_channel(std::size_t);

  explicit AsyncSender(std::shared_ptr<State> s) : state_(std::move(s)) { attach(); }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  struct InitiateSend {
    template <typename Handler>
    void operator()(Handler&& handler, std::shared_ptr<State> state, T value) const {
      using H = std::decay_t<Handler>;
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto done = std::make_unique<async_channel_detail::PostedCompletion<H, std::error_code>>(
          std::forward<Handler>(handler));
      if (!state) {
        done->complete(asio::error::broken_pipe);
        return;
      }
      std::unique_ptr<typename State::ReceiveDone> receive;
      std::optional<T> handed;
      std::error_code ec;
      {
        std::lock_guard lock(state->mutex);
        if (!state->receiver_open) {
          ec = asio::error::broken_pipe;
        } else if (state->receive) {
          // A receive waits, so the buffer is empty: hand the value over directly.
          receive = std::move(state->receive);
          handed.emplace(std::move(value));
        } else if (state->waiting_sends.empty() && state->buffer.size() < state->capacity) {
          state->buffer.push_back(std::move(value));
        } else {
          const std::uint64_t id = ++state->next_id;
          state->waiting_sends.push_back({id, std::move(value), std::move(done)});
          if (slot.is_connected()) {
            std::weak_ptr<State> weak = state;
            slot.assign([weak, id](asio::cancellation_type) {
              auto s = weak.lock();
              if (!s) return;
              std::optional<typename State::WaitingSend> cancelled;
              {
                std::lock_guard inner(s->mutex);
                for (auto it = s->waiting_sends.begin(); it != s->waiting_sends.end(); ++it) {
                  if (it->id == id) {
                    cancelled.emplace(std::move(*it));
                    s->waiting_sends.erase(it);
                    break;
                  }
                }
              }
              if (cancelled) cancelled->done->complete(asio::error::operation_aborted);
            });
          }
          return;
        }
      }
      if (receive) receive->complete({}, std::move(handed));
      done->complete(ec);
    }
  };

  std::shared_ptr<State> state_;
};

template <typename T>
class AsyncReceiver {
 public:
  AsyncReceiver() = default;
  AsyncReceiver(const AsyncReceiver&) = delete;
  AsyncReceiver& operator=(const AsyncReceiver&) = delete;
  AsyncReceiver(AsyncReceiver&&) noexcept = default;
  AsyncReceiver& operator=(AsyncReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~AsyncReceiver() { release(); }

  bool valid() const noexcept { return state_ != nullptr; }

  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code, std::optional<T>)>(InitiateReceive{}, token,
                                                                                          state_);
  }

  // Drops the receiving side: buffered values are released and every send, waiting or
  // later, fails with broken_pipe.
  void release() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    std::deque<typename State::WaitingSend> failed;
    std::unique_ptr<typename State::ReceiveDone> receive;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      dropped.swap(state_->buffer);
      failed.swap(state_->waiting_sends);
      receive = std::move(state_->receive);
    }
    for (auto& w : failed) w.done->complete(asio::error::broken_pipe);
    if (receive) receive->complete(asio::error::operation_aborted, std::nullopt);
    state_.reset();
  }

 private:
  using State = async_channel_detail::State<T>;
  template <typename U>
  friend std::pair<AsyncSender<U>, AsyncReceiver<U>> make_async_channel(std::size_t);

  explicit AsyncReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

  struct InitiateReceive {
    template <typename Handler>
    void operator()(Handler&& handler, std::shared_ptr<State> state) const {
      using H = std::decay_t<Handler>;
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto done = std::make_unique<async_channel_detail::PostedCompletion<H, std::error_code, std::optional<T>>>(
          std::forward<Handler>(handler));
      if (!state) {
        done->complete({}, std::nullopt);
        return;
      }
      std::unique_ptr<typename State::SendDone> admitted;
      std::optional<T> item;
      std::error_code ec;
      bool ready = true;
      {
        std::lock_guard lock(state->mutex);
        if (state->receive) {
          ec = asio::error::in_progress;
        } else if (!state->buffer.empty()) {
          item.emplace(std::move(state->buffer.front()));
          state->buffer.pop_front();
          admitted = state->admit_waiting_send();
        } else if (state->senders == 0) {
          // The end of the channel: item stays empty.
        } else {
          ready = false;
          state->receive = std::move(done);
          const std::uint64_t id = state->receive_id = ++state->next_id;
          if (slot.is_connected()) {
            std::weak_ptr<State> weak = state;
            slot.assign([weak, id](asio::cancellation_type) {
              auto s = weak.lock();
              if (!s) return;
              std::unique_ptr<typename State::ReceiveDone> cancelled;
              {
                std::lock_guard inner(s->mutex);
                if (s->receive && s->receive_id == id) cancelled = std::move(s->receive);
              }
              if (cancelled) cancelled->complete(asio::error::operation_aborted, std::nullopt);
            });
          }
        }
      }
      if (admitted) admitted->complete({});
      if (ready) done->complete(ec, std::move(item));
    }
  };

  std::shared_ptr<State> state_;
};

// A new channel holding at most `capacity` values (at least 1), with one sender.
template <typename T>
std::pair<AsyncSender<T>, AsyncReceiver<T>> make_async_channel(std::size_t capacity) {
  auto state = std::make_shared<async_channel_detail::State<T>>(capacity);
  AsyncSender<T> tx(state);
  AsyncReceiver<T> rx(std::move(state));
  return {std::move(tx), std::move(rx)};
}

}  // namespace brenlow
