#pragma once
// A wait for tests that only its cancellation ends, with asio::error::operation_aborted:
// it shows where and when a cancellation reaches an operation that stands in a wait.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace brenlow::testing {

// Completion: void(std::error_code). `in_place` runs once the wait can be cancelled;
// `on_cancel` runs in the thread that delivers the cancellation, before the wait ends.
template <typename CompletionToken>
auto async_wait_cancelled(std::function<void()> in_place, std::function<void()> on_cancel, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(std::error_code)>(
      [](auto handler, std::function<void()> in_place, std::function<void()> on_cancel) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        slot.assign([held, on_cancel = std::move(on_cancel)](asio::cancellation_type) {
          if (on_cancel) on_cancel();
          if (!*held) return;
          Handler h = std::move(**held);
          held->reset();
          auto executor = asio::get_associated_executor(h);
          asio::post(executor, [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_aborted); });
        });
        if (in_place) in_place();
      },
      token, std::move(in_place), std::move(on_cancel));
}

}  // namespace brenlow::testing
