#pragma once
// Shared pieces of the mining-engine tests: node block builders, a wait for the next find,
// and the process-wide logger writing to a temporary file that the tests read back.
#include <chrono>
#include <optional>

#include "common/log_capture.h"
#include "common/wait.h"
#include "miner/found_block.h"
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

// The value just below `v` (v must not be zero): a target that a proof-of-work value of
// exactly `v` misses by one.
inline Uint256 one_less(Uint256 v) {
  for (auto& word : v.words) {
    if (word-- != 0) break;
  }
  return v;
}

// The next find; nullopt only if none comes within `limit`.
inline std::optional<WorkTemplate> receive_within(FoundBlockReceiver& rx, std::chrono::milliseconds limit = kEventLimit) {
  std::optional<WorkTemplate> item;
  eventually([&] { return (item = rx.try_receive()).has_value(); }, limit);
  return item;
}

}  // namespace brenlow::testing
