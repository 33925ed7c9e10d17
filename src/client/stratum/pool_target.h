#pragma once
// The pool's nonce space (extranonce) and share target (difficulty), as copied into
// every job the pool client hands to the miner.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "pow/uint256.h"

namespace brenlow {

// What the pool has told this connection so far; all zero on a new connection.
struct PoolWorkParams {
  Uint256 target_pool;
  std::uint64_t nonce_mask = 0;
  std::uint64_t nonce_fixed = 0;
};

// Reads an unsigned 64-bit hexadecimal number (one leading "+" allowed).
Result<std::uint64_t> parse_hex_u64(std::string_view text);

// The low 8 x size bits set; all ones from size 8 on.
std::uint64_t nonce_mask_for_size(std::uint32_t size) noexcept;

// 0xffff x 2^208 times the single-precision reciprocal of `difficulty` (0 < d <= 1e9).
Result<Uint256> difficulty_to_target(float difficulty);

// Uint256([w0, w1, w2, w3]), least significant word first.
std::string uint256_debug_text(const Uint256& value);

// Applies an extranonce: `size` 0 means half the text's length. Logs for `worker`.
Status apply_extranonce(PoolWorkParams& params, std::string_view extranonce, std::uint32_t size,
                        std::string_view worker);
// Applies a difficulty: 0 or below gives the zero target, above 1e9 is capped.
Status apply_difficulty(PoolWorkParams& params, float difficulty, std::string_view worker);

}  // namespace brenlow
