#pragma once
// Awaiting an operation that runs on a client's strand from another thread, with its
// cancellation handed over through that strand.
//
// asio's cancellation state is not thread-safe: a cancellation is emitted in the thread
// that emits it, straight into whatever wait the operation stands in at that moment, and
// one that lands between two waits only sets a flag the operation may never read. So the
// awaiting side installs its forwarder before anything starts, every cancellation is
// posted to the strand and emitted into the operation there, that is only while the
// operation is suspended in a wait. A caller already cancelled starts nothing.
//
//   Status s = co_await run_on_strand(strand, client.listen(miner));
//
// T must be constructible from an Error: an operation that was never started, or that
// ended with an exception, gives T(Error(...)).
#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/result.h"

namespace brenlow {

using ClientStrand = asio::strand<asio::any_io_executor>;

// Text of the result of an operation that was abandoned before it started.
inline constexpr std::string_view kAbandonedText = "operation abandoned";

namespace strand_call_detail {

// Lives on the strand: every member is touched there only.
struct Relay {
  asio::cancellation_signal signal;
  asio::cancellation_type cancelled = asio::cancellation_type::none;
  bool running = false;

  void cancel(asio::cancellation_type type) {
    cancelled |= type;
    if (running) signal.emit(type);
  }
};

template <typename T>
asio::awaitable<std::optional<T>> held(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

template <typename T>
std::optional<T> result_of(std::exception_ptr e, std::optional<T> result) {
  if (result) return result;
  if (!e) return T(Error(std::string(kAbandonedText)));
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return T(Error(ex.what()));
  } catch (...) {
    return T(Error("operation failed"));
  }
}

struct Initiate {
  template <typename Handler, typename T>
  void operator()(Handler&& handler, ClientStrand strand, asio::awaitable<T> op) const {
    using H = std::decay_t<Handler>;
    auto relay = std::make_shared<Relay>();
    // In the awaiting thread, before anything starts: no cancellation can come too early.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([strand, relay](asio::cancellation_type type) {
        asio::post(strand, [relay, type] { relay->cancel(type); });
      });
    }
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    // Hands the result back to the awaiting side's executor.
    auto finish = [](H handler, decltype(work) work, std::optional<T> result) {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), work = std::move(work), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    };
    asio::post(strand, [strand, relay, finish, op = std::move(op), handler = H(std::forward<Handler>(handler)),
                        work = std::move(work)]() mutable {
      if (relay->cancelled != asio::cancellation_type::none) {
        finish(std::move(handler), std::move(work), std::optional<T>(T(Error(std::string(kAbandonedText)))));
        return;
      }
      relay->running = true;
      // Unbound, the completion runs on the strand, where the relay is closed first.
      asio::co_spawn(strand, held(std::move(op)),
                     asio::bind_cancellation_slot(
                         relay->signal.slot(), [relay, finish, handler = std::move(handler), work = std::move(work)](
                                                   std::exception_ptr e, std::optional<T> result) mutable {
                           relay->running = false;
                           finish(std::move(handler), std::move(work), result_of<T>(std::move(e), std::move(result)));
                         }));
    });
  }
};

}  // namespace strand_call_detail

// Whether the awaiting coroutine has been cancelled: a cancellation that came between two
// of its waits is seen only by asking.
inline asio::awaitable<bool> this_coro_cancelled() {
  co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
}

template <typename T>
asio::awaitable<T> run_on_strand(ClientStrand strand, asio::awaitable<T> op) {
  if (co_await this_coro_cancelled()) co_return T(Error(std::string(kAbandonedText)));
  std::optional<T> result =
      co_await asio::async_initiate<decltype(asio::use_awaitable) const&, void(std::optional<T>)>(
          strand_call_detail::Initiate{}, asio::use_awaitable, std::move(strand), std::move(op));
  co_return std::move(*result);
}

}  // namespace brenlow
