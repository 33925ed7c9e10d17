#include "client/task.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <exception>
#include <system_error>

#include "common/log.h"

namespace brenlow {

struct TaskHandle::Control {
  explicit Control(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  std::atomic<bool> stopped{false};  // abort() was called: the task's end by cancellation is ours
};

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    abort();
    control_ = std::move(other.control_);
  }
  return *this;
}

void TaskHandle::abort() noexcept {
  if (!control_) return;
  auto control = std::move(control_);
  control->stopped = true;
  try {
    asio::post(control->strand, [control] { control->signal.emit(asio::cancellation_type::terminal); });
  } catch (const std::exception&) {
    // Only a failed allocation; the task then runs until its own end.
  }
}

TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  TaskHandle task;
  task.control_ = std::make_shared<TaskHandle::Control>(asio::make_strand(executor));
  auto control = task.control_;
  // The completion handler keeps the signal the task is bound to alive until it ends.
  asio::co_spawn(control->strand, std::move(body),
                 asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::system_error& ex) {
                     // A wait refused because we stopped the task is the end we asked for.
                     if (ex.code() == asio::error::operation_aborted && control->stopped) return;
                     log::error(targets::app, "A background task failed: {}", ex.what());
                   } catch (const std::exception& ex) {
                     log::error(targets::app, "A background task failed: {}", ex.what());
                   } catch (...) {
                     log::error(targets::app, "A background task failed");
                   }
                 }));
  return task;
}

}  // namespace brenlow
