#pragma once
// A Debug logger for the pool client tests whose records go to a temporary file, and a wait
// on the records a client or its workers write.
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "common/wait.h"

namespace brenlow::testing {

inline std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Waits until `count` records logged since `mark` contain `needle`.
inline bool wait_for_records(const LogCapture& logs, std::size_t mark, const std::string& needle,
                             std::size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  while (count_of(logs.since(mark), needle) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace brenlow::testing
