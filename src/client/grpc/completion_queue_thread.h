#pragma once
// gRPC's asynchronous calls complete on a completion queue. One thread of ours drains it
// and posts each completion to the executor of the coroutine that waits for it, so the
// call itself is driven from coroutines on the asio runtime.
//
//   auto [ec, ok] = co_await async_queue_op(queue, [&](void* tag) { call->Read(&buffer, tag); },
//                                           asio::experimental::as_tuple(asio::use_awaitable));
//
// Completion: void(std::error_code, bool ok): `ok` is gRPC's verdict on the operation.
// Cancelling the wait, from any thread, completes it with operation_aborted (at once, or
// as soon as `start` has returned) and leaves the gRPC operation to finish on its own (its
// result is dropped); whatever it reads into must outlive the queue, not the waiting
// coroutine. After shutdown() an operation is not started and completes with ok false.
#include <grpcpp/completion_queue.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace brenlow {

namespace queue_detail {

// The waiting side of one operation, shared by its tag (owned by the queue until the
// operation completes) and the cancellation handler; whoever comes first completes it.
struct Waiting {
  struct Done {
    virtual ~Done() = default;
    virtual void complete(std::error_code ec, bool ok) = 0;
  };
  std::mutex mutex;
  std::unique_ptr<Done> done;
  bool started = false;         // handed to gRPC; the waiter may resume from here on
  bool cancel_pending = false;  // cancelled before that

  // The operation's result, delivered by the queue's thread.
  void complete(std::error_code ec, bool ok) {
    std::unique_ptr<Done> d;
    {
      std::lock_guard lock(mutex);
      d = std::move(done);
    }
    if (d) d->complete(ec, ok);
  }

  // A cancellation of the wait, from whichever thread emits it. Until the operation has
  // been handed to gRPC it is only recorded: the starting code still uses the waiter's
  // state, so the waiter must not resume before it is done.
  void cancel() {
    std::unique_ptr<Done> d;
    {
      std::lock_guard lock(mutex);
      if (!started) {
        cancel_pending = true;
        return;
      }
      d = std::move(done);
    }
    if (d) d->complete(asio::error::operation_aborted, false);
  }

  void mark_started() {
    std::unique_ptr<Done> d;
    {
      std::lock_guard lock(mutex);
      started = true;
      if (cancel_pending) d = std::move(done);
    }
    if (d) d->complete(asio::error::operation_aborted, false);
  }
};

template <typename Handler>
class PostedDone final : public Waiting::Done {
 public:
  explicit PostedDone(Handler handler)
      : handler_(std::move(handler)), work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}
  void complete(std::error_code ec, bool ok) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), work = std::move(work_), ec, ok]() mutable {
      std::move(handler)(ec, ok);
    });
  }

 private:
  Handler handler_;
  decltype(asio::make_work_guard(asio::get_associated_executor(std::declval<Handler&>()))) work_;
};

// What the queue hands back: deleted by the queue's thread once delivered.
struct Tag {
  std::shared_ptr<Waiting> waiting;
  // Stored when the tag is made, loaded when it comes back: gRPC's hand-over of tags
  // through its queue is invisible to ThreadSanitizer, this pair is not.
  std::atomic<bool> made{false};
};

}  // namespace queue_detail

class CompletionQueueThread {
 public:
  CompletionQueueThread();
  ~CompletionQueueThread();  // shutdown()
  CompletionQueueThread(const CompletionQueueThread&) = delete;
  CompletionQueueThread& operator=(const CompletionQueueThread&) = delete;

  grpc::CompletionQueue* queue() noexcept { return &queue_; }

  // Runs `start(tag)` unless the queue is shut down; false then. Serialised with shutdown()
  // so that no operation is started on a queue that is shutting down.
  bool start(const std::function<void(void*)>& start, void* tag);

  // Shuts the queue down and waits until every started operation has been delivered.
  // Pending call operations must be made to finish (ClientContext::TryCancel) first.
  void shutdown();

 private:
  void run() noexcept;

  grpc::CompletionQueue queue_;
  std::mutex mutex_;
  bool shut_down_ = false;
  std::thread thread_;
};

namespace queue_detail {

struct InitiateQueueOp {
  template <typename Handler>
  void operator()(Handler&& handler, CompletionQueueThread* queue, std::function<void(void*)> start) const {
    using H = std::decay_t<Handler>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waiting = std::make_shared<Waiting>();
    waiting->done = std::make_unique<PostedDone<H>>(std::forward<Handler>(handler));
    auto tag = std::make_unique<Tag>();
    tag->waiting = waiting;
    tag->made.store(true, std::memory_order_release);
    // The handler goes in before the operation starts: from then on it may complete and the
    // coroutine go on to its next wait on another thread at any moment, so the slot (which
    // by then belongs to that next wait) is not touched after the start.
    if (slot.is_connected()) {
      std::weak_ptr<Waiting> weak = waiting;
      slot.assign([weak](asio::cancellation_type) {
        if (auto w = weak.lock()) w->cancel();
      });
    }
    if (!queue->start(start, tag.get())) {
      waiting->complete({}, false);
      return;
    }
    tag.release();  // the queue's thread deletes it
    waiting->mark_started();
  }
};

}  // namespace queue_detail

template <typename CompletionToken>
auto async_queue_op(CompletionQueueThread& queue, std::function<void(void*)> start, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::error_code, bool)>(queue_detail::InitiateQueueOp{}, token,
                                                                           &queue, std::move(start));
}

}  // namespace brenlow
