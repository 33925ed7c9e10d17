/*
 * Reduces either kind of work to one form: a pre-proof-of-work hash, timestamp, target and nonce
 * limits. The hash and timestamp are absorbed into a BLAKE3 hasher once, so pow_input only has to
 * copy it and add the nonce.
 */
#include "miner/pow_state.h"

#include <algorithm>

#include "pow/header_hash.h"
#include "protowire.pb.h"

namespace brenlow {

Result<PowState> PowState::create(WorkTemplate work, std::uint64_t job_id) {
  PowState state;
  Hash32 pre_pow_hash{};
  if (const auto* job = work.as_job()) {
    pre_pow_hash = job->header_hash.to_le_bytes();
    state.timestamp = job->timestamp;
    state.target = job->target;
    state.nonce_mask = job->nonce_mask;
    state.nonce_fixed = job->nonce_fixed;
  } else {
    const auto* header_ptr = work.as_block()->header();
    if (header_ptr == nullptr) return Error("Header is missing");
    const auto& header = *header_ptr;
    auto hash = block_header_hash(header, 0, 0);
    if (!hash.ok()) return Error(hash.error().message);
    pre_pow_hash = *hash;
    state.target = compact_to_target(header.bits());
    state.timestamp = static_cast<std::uint64_t>(header.timestamp());
    state.nonce_mask = ~std::uint64_t{0};
    state.nonce_fixed = 0;
  }

  std::copy(pre_pow_hash.begin(), pre_pow_hash.end(), state.hash_header.begin());
  // Timestamp 0x0102 is stored as 02 01 and six zeros; bytes 40 to 71 stay zero from the
  // initializer.
  for (int i = 0; i < 8; ++i) state.hash_header[32 + i] = static_cast<std::uint8_t>(state.timestamp >> (8 * i));
  blake3_hasher_init(&state.hasher);
  blake3_hasher_update(&state.hasher, state.hash_header.data(), state.hash_header.size());

  // Moved only now, because the branches above read through pointers into work.
  state.work = std::make_shared<const WorkTemplate>(std::move(work));
  state.job_id = job_id;
  return state;
}

}  // namespace brenlow
