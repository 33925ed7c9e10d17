/*
 * Holds the template code that needs the full protobuf types, which the header only
 * forward-declares. Blocks are built once from a node's message and then shared between copies;
 * writing a nonce replaces one copy's header and leaves the others alone.
 */
#include "miner/work_template.h"

#include "protowire.pb.h"
#include "protowire/encode.h"

namespace brenlow {

namespace {
// One shared empty string stands in for a missing body, so body() can dereference the pointer
// without a check.
const std::shared_ptr<const std::string>& empty_body() {
  static const auto empty = std::make_shared<const std::string>();
  return empty;
}
}  // namespace

WorkTemplate::Block::Block() : body_(empty_body()) {}
WorkTemplate::Block::Block(const protowire::RpcBlockHeader* header, std::shared_ptr<const std::string> body)
    : header_(header ? std::make_shared<const protowire::RpcBlockHeader>(*header) : nullptr),
      body_(body ? std::move(body) : empty_body()) {}

WorkTemplate::Block WorkTemplate::Block::from_rpc_block(const protowire::RpcBlock& block) {
  return Block(block.has_header() ? &block.header() : nullptr,
               std::make_shared<const std::string>(encode_block_body(block)));
}

Status WorkTemplate::set_nonce(std::uint64_t nonce) {
  if (auto* job = as_job()) {
    job->nonce = nonce;
    return {};
  }
  auto& block = *as_block();
  const auto* header = block.header();
  if (header == nullptr) return Error("Header exists on creation");
  // Other copies may be reading the shared header, so the nonce goes into a fresh one.
  auto found = std::make_shared<protowire::RpcBlockHeader>(*header);
  found->set_nonce(nonce);
  block.header_ = std::move(found);
  return {};
}

std::uint64_t template_timestamp(const WorkTemplate& work) {
  if (const auto* job = work.as_job()) return job->timestamp;
  const auto* header = work.as_block()->header();
  // A negative timestamp would become a huge value in the unsigned cast below.
  if (header == nullptr || header->timestamp() < 0) return 0;
  return static_cast<std::uint64_t>(header->timestamp());
}

}  // namespace brenlow
