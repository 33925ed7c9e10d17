#pragma once
// How tests wait for an event: they look until it has happened, and give up only after a
// limit generous enough for a sanitizer on a busy machine, which slows threads many times.
// Every wait ends as soon as its event happens, so the limit costs time only when a test
// fails anyway.
#include <atomic>
#include <chrono>
#include <thread>

namespace brenlow::testing {

inline constexpr std::chrono::seconds kEventLimit{120};

// Waits until `pred` holds, looking every millisecond; false once `limit` has passed.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kEventLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline bool eventually(const std::atomic<bool>& flag, std::chrono::milliseconds limit = kEventLimit) {
  return eventually([&] { return flag.load(); }, limit);
}

}  // namespace brenlow::testing
