/*
 * One thread blocks on the gRPC queue and passes each finished operation to its waiter, while a
 * mutex-guarded flag settles whether an operation starts before shutdown or not at all.
 */
#include "client/grpc/completion_queue_thread.h"

#include "common/log.h"
#include "common/thread.h"

namespace brenlow {

// thread_ is declared last, so the queue exists before run() uses it.
CompletionQueueThread::CompletionQueueThread() : thread_(spawn_thread([this] { run(); })) {}

CompletionQueueThread::~CompletionQueueThread() { shutdown(); }

bool CompletionQueueThread::start(const std::function<void(void*)>& start, void* tag) {
  std::lock_guard lock(mutex_);
  if (shut_down_) return false;
  // Runs under the non-recursive mutex, so the callback must not call start() or shutdown().
  start(tag);
  return true;
}

void CompletionQueueThread::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  queue_.Shutdown();
  if (thread_.joinable()) thread_.join();
}

void CompletionQueueThread::run() noexcept {
  void* raw = nullptr;
  bool ok = false;
  // After Shutdown(), Next still returns the pending tags, and gives false only once drained,
  // which lets join() finish.
  while (queue_.Next(&raw, &ok)) {
    std::unique_ptr<queue_detail::Tag> tag(static_cast<queue_detail::Tag*>(raw));
    (void)tag->made.load(std::memory_order_acquire);
    try {
      tag->waiting->complete({}, ok);
    } catch (const std::exception& e) {
      // Only a failed allocation can get here; the waiting coroutine then never resumes.
      log::error(targets::grpc, "gRPC completion could not be delivered: {}", e.what());
    }
  }
}

}  // namespace brenlow
