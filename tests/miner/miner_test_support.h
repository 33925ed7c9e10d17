#pragma once
// Shared pieces of the mining-engine tests: node block builders, the process-wide logger
// writing to a temporary file that the tests read back, and waits on what it records.
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "common/wait.h"
#include "pow/header_fixture.h"
#include "protowire.pb.h"

namespace brenlow::testing {

inline protowire::RpcBlock worked_block() {
  protowire::RpcBlock b;
  *b.mutable_header() = worked_header();
  b.add_transactions()->set_version(3);
  b.mutable_verbose_data()->set_hash("block-hash-text");
  return b;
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
