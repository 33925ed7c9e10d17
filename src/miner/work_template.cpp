#include "miner/work_template.h"

#include "protowire.pb.h"

namespace brenlow {

WorkTemplate::Block::Block() : block(std::make_shared<const protowire::RpcBlock>()) {}
WorkTemplate::Block::Block(protowire::RpcBlock rpc_block)
    : block(std::make_shared<const protowire::RpcBlock>(std::move(rpc_block))) {}
WorkTemplate::Block::Block(std::shared_ptr<const protowire::RpcBlock> rpc_block)
    : block(rpc_block ? std::move(rpc_block) : std::make_shared<const protowire::RpcBlock>()) {}

const protowire::RpcBlockHeader* WorkTemplate::Block::header() const noexcept {
  if (found_header) return found_header.get();
  return block->has_header() ? &block->header() : nullptr;
}

Status WorkTemplate::set_nonce(std::uint64_t nonce) {
  if (auto* job = as_job()) {
    job->nonce = nonce;
    return {};
  }
  auto& block = *as_block();
  const auto* header = block.header();
  if (header == nullptr) return Error("Header exists on creation");
  auto found = std::make_shared<protowire::RpcBlockHeader>(*header);
  found->set_nonce(nonce);
  block.found_header = std::move(found);
  return {};
}

std::uint64_t template_timestamp(const WorkTemplate& work) {
  if (const auto* job = work.as_job()) return job->timestamp;
  const auto* header = work.as_block()->header();
  if (header == nullptr || header->timestamp() < 0) return 0;
  return static_cast<std::uint64_t>(header->timestamp());
}

}  // namespace brenlow
