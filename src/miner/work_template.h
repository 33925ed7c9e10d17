#pragma once
// What a client hands to the mining engine, and what a worker hands back with its
// winning nonce written in: a node block or a pool job.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/result.h"
#include "pow/uint256.h"

namespace protowire {
class RpcBlock;
class RpcBlockHeader;
}

namespace brenlow {

class WorkTemplate {
 public:
  // A node block. The block itself is shared and never changed: it may live in the arena of
  // the message it came in, and copies of the template (a found block too) all point at it,
  // so a block of millions of records is neither copied nor written to while it is mined.
  // A found block carries only what differs: its own header with the winning nonce written in.
  struct Block {
    std::shared_ptr<const protowire::RpcBlock> block;
    std::shared_ptr<const protowire::RpcBlockHeader> found_header;  // set by set_nonce

    Block();
    explicit Block(protowire::RpcBlock rpc_block);
    explicit Block(std::shared_ptr<const protowire::RpcBlock> rpc_block);

    // The header the block is mined or submitted with: the found one once there is one,
    // else the block's own; null when the block has none.
    const protowire::RpcBlockHeader* header() const noexcept;
  };

  struct StratumJob {
    std::string job_id;
    std::optional<std::string> display_hash;  // shown by the block-found report; pools leave it out
    Uint256 header_hash;                      // the pool's pre-proof-of-work hash
    std::uint64_t timestamp = 0;
    std::uint64_t nonce = 0;
    Uint256 target;
    std::uint64_t nonce_mask = 0;
    std::uint64_t nonce_fixed = 0;
  };

  WorkTemplate(Block block) : value_(std::move(block)) {}     // NOLINT(implicit)
  WorkTemplate(StratumJob job) : value_(std::move(job)) {}    // NOLINT(implicit)

  bool is_block() const noexcept { return std::holds_alternative<Block>(value_); }
  Block* as_block() noexcept { return std::get_if<Block>(&value_); }
  const Block* as_block() const noexcept { return std::get_if<Block>(&value_); }
  StratumJob* as_job() noexcept { return std::get_if<StratumJob>(&value_); }
  const StratumJob* as_job() const noexcept { return std::get_if<StratumJob>(&value_); }

  // Writes a worker's winning nonce: into the job's `nonce`, or into a copy of the block's
  // header that becomes the found header (the shared block stays as it is). A block without
  // header here is a broken invariant (template processing refuses such blocks) and fails
  // with "Header exists on creation".
  Status set_nonce(std::uint64_t nonce);

 private:
  std::variant<Block, StratumJob> value_;
};

// A pool job's timestamp; for a node block the header's timestamp, and 0 when the block
// has no header or its timestamp is negative.
std::uint64_t template_timestamp(const WorkTemplate& work);

}  // namespace brenlow
