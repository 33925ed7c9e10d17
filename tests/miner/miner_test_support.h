#pragma once
// Shared pieces of the mining-engine tests: node block builders and the process-wide
// logger writing to a temporary file that the tests read back.
#include "common/log_capture.h"
#include <memory>
#include <string>

#include "miner/work_template.h"
#include "pow/header_fixture.h"
#include "protowire.pb.h"
#include "protowire/encode.h"

namespace brenlow::testing {

inline protowire::RpcBlock worked_block() {
  protowire::RpcBlock b;
  *b.mutable_header() = worked_header();
  b.add_transactions()->set_version(3);
  b.mutable_verbose_data()->set_hash("block-hash-text");
  return b;
}

// The block as the node client hands it to the miner: its header and the rest in wire form.
inline WorkTemplate::Block block_template(const protowire::RpcBlock& block) {
  return WorkTemplate::Block(block.has_header() ? &block.header() : nullptr,
                             std::make_shared<const std::string>(encode_block_body(block)));
}

}  // namespace brenlow::testing
