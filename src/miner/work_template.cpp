#include "miner/work_template.h"

#include "protowire.pb.h"

namespace brenlow {

WorkTemplate::Block::Block() : block(std::make_shared<protowire::RpcBlock>()) {}
WorkTemplate::Block::Block(protowire::RpcBlock rpc_block)
    : block(std::make_shared<protowire::RpcBlock>(std::move(rpc_block))) {}
WorkTemplate::Block::Block(std::shared_ptr<protowire::RpcBlock> rpc_block)
    : block(rpc_block ? std::move(rpc_block) : std::make_shared<protowire::RpcBlock>()) {}
WorkTemplate::Block::Block(const Block& other)
    : block(std::make_shared<protowire::RpcBlock>(*other.block)) {}
WorkTemplate::Block::Block(Block&&) noexcept = default;
WorkTemplate::Block& WorkTemplate::Block::operator=(const Block& other) {
  if (this != &other) block = std::make_shared<protowire::RpcBlock>(*other.block);
  return *this;
}
WorkTemplate::Block& WorkTemplate::Block::operator=(Block&&) noexcept = default;
WorkTemplate::Block::~Block() = default;

Status WorkTemplate::set_nonce(std::uint64_t nonce) {
  if (auto* job = as_job()) {
    job->nonce = nonce;
    return {};
  }
  auto& block = *as_block()->block;
  if (!block.has_header()) return Error("Header exists on creation");
  block.mutable_header()->set_nonce(nonce);
  return {};
}

std::uint64_t template_timestamp(const WorkTemplate& work) {
  if (const auto* job = work.as_job()) return job->timestamp;
  const auto& block = *work.as_block()->block;
  if (!block.has_header() || block.header().timestamp() < 0) return 0;
  return static_cast<std::uint64_t>(block.header().timestamp());
}

}  // namespace brenlow
