#pragma once
// What a client hands to the mining engine, and what a worker hands back with its
// winning nonce written in: a node block or a pool job.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // A node block as it is mined and submitted: its header, and the rest of the block (its
  // fields after the header) already in wire form. Both are shared and never changed, so
  // copies of the template cost two pointers; a found block carries its own header with the
  // winning nonce written in and the template's body.
  class Block {
   public:
    Block();  // no header, empty body
    // `header` null: the block has none.
    Block(const protowire::RpcBlockHeader* header, std::shared_ptr<const std::string> body);
    // A node's block as it is mined: its header copied, the rest written once.
    static Block from_rpc_block(const protowire::RpcBlock& block);

    // Null when the block has no header.
    const protowire::RpcBlockHeader* header() const noexcept { return header_.get(); }
    std::string_view body() const noexcept { return *body_; }

   private:
    friend class WorkTemplate;
    std::shared_ptr<const protowire::RpcBlockHeader> header_;
    std::shared_ptr<const std::string> body_;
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
  // header that becomes this block's header (the shared one stays as it is). A block without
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
