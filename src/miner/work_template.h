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
}

namespace brenlow {

class WorkTemplate {
 public:
  // A node block, held through one pointer so the template stays small. Only the
  // header is read; transactions and verbose data travel unchanged to the found block.
  // The pointer may share the arena of the message the block came in, so a received
  // block reaches the miner without a copy; a copy of a Block is a deep copy of its own.
  struct Block {
    std::shared_ptr<protowire::RpcBlock> block;

    Block();
    explicit Block(protowire::RpcBlock rpc_block);
    explicit Block(std::shared_ptr<protowire::RpcBlock> rpc_block);
    Block(const Block& other);  // a deep copy
    Block(Block&&) noexcept;
    Block& operator=(const Block& other);
    Block& operator=(Block&&) noexcept;
    ~Block();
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

  // Writes a worker's winning nonce: into the block header's `nonce`, or the job's
  // `nonce`. A block without header here is a broken invariant (template processing
  // refuses such blocks) and fails with "Header exists on creation".
  Status set_nonce(std::uint64_t nonce);

 private:
  std::variant<Block, StratumJob> value_;
};

// A pool job's timestamp; for a node block the header's timestamp, and 0 when the block
// has no header or its timestamp is negative.
std::uint64_t template_timestamp(const WorkTemplate& work);

}  // namespace brenlow
