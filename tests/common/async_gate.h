#pragma once
// A one-shot gate for tests: coroutines wait on it, any thread opens it. A test ends a race
// or lets a coroutine go on at the moment an event has happened, not after a period.
//
//   co_await (operation() || gate.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
//   ... elsewhere, once the operation is known to wait: gate.open();
//
// Completion: void(std::error_code): clear once the gate is open (at once when it already
// is); asio::error::operation_aborted when the wait is cancelled first.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace brenlow::testing {

class AsyncGate {
 public:
  // Lets every waiter, present and future, go on.
  void open() {
    std::map<std::uint64_t, std::unique_ptr<Waiter>> waiting;
    {
      std::lock_guard lock(state_->mutex);
      state_->open = true;
      waiting.swap(state_->waiting);
    }
    for (auto& [id, w] : waiting) w->complete({});
  }

  template <typename CompletionToken>
  auto async_wait(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::error_code)>(Initiate{}, token, state_);
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::error_code ec) = 0;
  };

  // Runs the handler on its own executor, never inline.
  template <typename Handler>
  struct Posted final : Waiter {
    explicit Posted(Handler h)
        : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
    void complete(std::error_code ec) override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [h = std::move(handler), w = std::move(work), ec]() mutable { std::move(h)(ec); });
    }
    Handler handler;
    decltype(asio::make_work_guard(asio::get_associated_executor(std::declval<Handler&>()))) work;
  };

  struct State {
    std::mutex mutex;
    bool open = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::unique_ptr<Waiter>> waiting;
  };

  struct Initiate {
    template <typename Handler>
    void operator()(Handler&& handler, std::shared_ptr<State> state) const {
      using H = std::decay_t<Handler>;
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto waiter = std::make_unique<Posted<H>>(std::forward<Handler>(handler));
      {
        std::lock_guard lock(state->mutex);
        if (!state->open) {
          const std::uint64_t id = ++state->next_id;
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
              auto s = weak.lock();
              if (!s) return;
              std::unique_ptr<Waiter> cancelled;
              {
                std::lock_guard inner(s->mutex);
                if (auto it = s->waiting.find(id); it != s->waiting.end()) {
                  cancelled = std::move(it->second);
                  s->waiting.erase(it);
                }
              }
              if (cancelled) cancelled->complete(asio::error::operation_aborted);
            });
          }
          state->waiting.emplace(id, std::move(waiter));
          return;
        }
      }
      waiter->complete({});
    }
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brenlow::testing
