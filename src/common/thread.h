#pragma once
// Starting the system's own threads: the thread's log number is taken when it is
// created, so Debug lines number threads in creation order.
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/log.h"

namespace brenlow {

template <typename F, typename... Args>
std::thread spawn_thread(F&& f, Args&&... args) {
  const std::uint64_t number = log::detail::reserve_thread_number();
  return std::thread(
      [number](std::decay_t<F> body, std::decay_t<Args>... a) {
        log::detail::adopt_thread_number(number);
        std::invoke(std::move(body), std::move(a)...);
      },
      std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace brenlow
