#pragma once
// Shared pieces of the mining-engine tests: node block builders, and the process-wide
// logger writing to a temporary file that the tests read back.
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

}  // namespace brenlow::testing
