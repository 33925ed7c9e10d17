#pragma once
// Shared pieces of the mining-engine tests: node block builders, the process-wide logger
// writing to a temporary file that the tests read back, and waits on what it records.
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "pow/header_fixture.h"
#include "protowire.pb.h"

namespace brenlow::testing {

// How long a test waits for an event before it gives up. Generous on purpose: under a
// sanitizer on a busy machine threads run many times slower, and every wait ends as soon
// as its event happens, so the limit only costs time when the test fails anyway.
inline constexpr std::chrono::seconds kEventLimit{120};

inline protowire::RpcBlock worked_block() {
  protowire::RpcBlock b;
  *b.mutable_header() = worked_header();
  b.add_transactions()->set_version(3);
  b.mutable_verbose_data()->set_hash("block-hash-text");
  return b;
}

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

inline std::size_t count_in(const std::string& text, const std::string& needle) {
  std::size_t k = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++k;
  return k;
}

// Waits until the log holds `count` records with `needle` written after `mark`
// (LogCapture::mark()).
inline bool logged_since(std::size_t mark, const std::string& needle, std::size_t count = 1) {
  const auto& log = LogCapture::instance();
  return eventually([&] { return count_in(log.since(mark), needle) >= count; });
}

}  // namespace brenlow::testing
