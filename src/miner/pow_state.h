#pragma once
// The per-template mining state the workers run on, and the slot types that carry it.
#include <blake3.h>

#include <array>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "miner/template_slot.h"
#include "miner/work_template.h"
#include "pow/pow_hash.h"
#include "pow/uint256.h"

namespace brenlow {

struct PowState {
  // Fed with the 72 bytes of hash_header; a worker copies it for each nonce.
  blake3_hasher hasher{};
  // Shared, read-only, by every copy of this state.
  std::shared_ptr<const WorkTemplate> work;
  std::uint64_t job_id = 0;
  Uint256 target;
  // pre_pow_hash, the timestamp as 8 little-endian bytes, 32 zero bytes.
  std::array<std::uint8_t, 72> hash_header{};
  std::uint64_t nonce_mask = 0;
  std::uint64_t nonce_fixed = 0;
  std::uint64_t timestamp = 0;

  // Builds the state for a template. Fails with "Header is missing" for a node block
  // without header, or with the header hash's error text.
  static Result<PowState> create(WorkTemplate work, std::uint64_t job_id);

  // The proof-of-work input for `nonce`: the digest of hash_header and the nonce.
  Hash32 pow_input(std::uint64_t nonce) const noexcept {
    blake3_hasher h = hasher;
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    blake3_hasher_update(&h, le, sizeof le);
    Hash32 out;
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
  }

  // The proof-of-work value of `nonce`, to be compared with `target`.
  Uint256 pow_value(std::uint64_t nonce) const noexcept {
    const Hash32 pow = pow_hash(pow_input(nonce), timestamp, nonce);
    return Uint256::from_le_bytes(pow);
  }
};

using SlotValue = BasicSlotValue<PowState>;
using SlotPublisher = BasicSlotPublisher<PowState>;
using SlotReceiver = BasicSlotReceiver<PowState>;
using TemplateSlot = BasicTemplateSlot<PowState>;

}  // namespace brenlow
