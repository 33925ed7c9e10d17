#pragma once
// A background task of a client: a coroutine spawned on a strand of the runtime that
// its owner can stop. The task ends at its current wait point; nobody waits for it.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>

namespace brenlow {

class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  ~TaskHandle() { abort(); }  // a client's tasks never outlive their handle

  bool active() const noexcept { return control_ != nullptr; }

  // Asks the task to end; may be called from any thread, and more than once.
  void abort() noexcept;

 private:
  struct Control;
  friend TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> body);
  std::shared_ptr<Control> control_;
};

// Starts `body` on a new strand of `executor`. The body should check the cancellation
// state before each wait (a stop that arrives while it runs is only recorded there).
TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> body);

}  // namespace brenlow
