/*
 * Turns what a pool sends about a worker's share of the work, an extranonce and a difficulty, into
 * the nonce fields and the 256-bit target of PoolWorkParams. Both apply functions check first and
 * write afterwards, so a returned error leaves the parameters unchanged.
 */
#include "client/stratum/pool_target.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>

#include "client/stratum/stratum_messages.h"
#include "common/log.h"
#include "common/log_text.h"

namespace brenlow {

namespace {
constexpr float kMaxDifficulty = 1e9f;
}

Result<std::uint64_t> parse_hex_u64(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::string_view digits = text;
  // One leading plus sign is accepted; a lone "+" is kept and fails below as an invalid digit.
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : digits) {
    std::uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint64_t>(c - 'A' + 10);
    } else {
      return Error("invalid digit found in string");
    }
    // Checked before multiplying: a value up to 0x0fffffffffffffff times 16 plus 15 still fits.
    // Sixteen f digits pass, and a seventeenth digit fails unless there were leading zeros.
    if (value > std::numeric_limits<std::uint64_t>::max() / 16) {
      return Error("number too large to fit in target type");
    }
    value = value * 16 + d;
  }
  return value;
}

std::uint64_t nonce_mask_for_size(std::uint32_t size) noexcept {
  // The size is in bytes; 8 is handled apart because shifting a 64-bit value by 64 is undefined.
  // Size 2 gives 0xffff, size 0 gives 0.
  if (size >= 8) return std::numeric_limits<std::uint64_t>::max();
  return (std::uint64_t{1} << (8 * size)) - 1;
}

// Works on the bits of the float reciprocal. For difficulty 1 the exponent is 127 and the mantissa
// 2^23, so the shift is 185, that is word 2, bit 57; the result is 0xffff x 2^208, with words[3] =
// 0xffff0000 and the rest zero.
Result<Uint256> difficulty_to_target(float difficulty) {
  const float reciprocal = 1.0f / difficulty;
  const auto bits = std::bit_cast<std::uint32_t>(reciprocal);
  const std::uint32_t exponent = (bits >> 23) & 0xff;
  const std::uint32_t fraction = bits & 0x7fffff;
  // Normal numbers get their implicit leading bit; subnormal ones are doubled so that the same
  // formula holds for exponent 0.
  const std::uint64_t mantissa = exponent != 0 ? fraction + (std::uint64_t{1} << 23) : 2 * std::uint64_t{fraction};
  // At 197 the shift is 255, the last one inside four words. Infinity and NaN have exponent 255
  // and fail here too.
  if (exponent > 197) return Error("Difficulty exponent too large");
  // target = mantissa x 0xffff x 2^(E - 150) x 2^208, exactly.
  const std::uint64_t product = mantissa * 0xffff;
  Uint256 target;
  if (product == 0) return target;
  const std::uint32_t shift = exponent + 58;
  const std::uint32_t word = shift / 64;
  const std::uint32_t bit = shift % 64;
  // The product is below 2^40 and the shift at most 63, so 128 bits hold it whole.
  const unsigned __int128 shifted = static_cast<unsigned __int128>(product) << bit;
  const auto low = static_cast<std::uint64_t>(shifted);
  const auto high = static_cast<std::uint64_t>(shifted >> 64);
  if (word > 3 || (word == 3 && high != 0)) return Error("Target is too big");
  target.words[word] = low;
  if (word < 3) target.words[word + 1] = high;
  return target;
}

std::string uint256_debug_text(const Uint256& value) {
  return fmt::format("Uint256([{}, {}, {}, {}])", value.words[0], value.words[1], value.words[2], value.words[3]);
}

Status apply_extranonce(PoolWorkParams& params, std::string_view extranonce, std::uint32_t size,
                        std::string_view worker) {
  auto value = parse_hex_u64(extranonce);
  if (!value) return std::move(value).error();
  // Without a given size, two hex digits count as one byte: "0a1b" gives 2 bytes and a limit of
  // 0xffff. An odd digit is not counted, so "abc" gives 1 byte and is refused.
  const std::uint32_t effective = size != 0 ? size : static_cast<std::uint32_t>(extranonce.size() / 2);
  const std::uint64_t mask = nonce_mask_for_size(effective);
  if (*value > mask) {
    // Leaves the previous nonce space in place; the connection ends with the error.
    log::warn(targets::stratum, "Extranonce {} exceeds nonce_size {} for worker {}", logged(extranonce), effective,
              worker);
    return Error("Extranonce exceeds nonce size");
  }
  params.nonce_fixed = *value;
  params.nonce_mask = mask;
  log::debug(targets::stratum, "Extranonce set: nonce_fixed={:016x}, nonce_mask={:016x} for worker {}",
             params.nonce_fixed, params.nonce_mask, worker);
  return {};
}

Status apply_difficulty(PoolWorkParams& params, float difficulty, std::string_view worker) {
  // NaN is let through on purpose of the second test and ends as an error in difficulty_to_target,
  // while zero and negative values succeed with a default Uint256.
  if (!(difficulty > 0.0f) && !std::isnan(difficulty)) {
    log::warn(targets::stratum, "Received invalid difficulty {} for worker {}, setting to default",
              format_difficulty(difficulty), worker);
    params.target_pool = Uint256();
    return {};
  }
  if (difficulty > kMaxDifficulty) {
    log::warn(targets::stratum, "Difficulty {} too large for worker {}, capping at 1e9", format_difficulty(difficulty),
              worker);
    difficulty = kMaxDifficulty;
  }
  auto target = difficulty_to_target(difficulty);
  if (!target) return std::move(target).error();
  params.target_pool = *target;
  // Tested first because the arguments would otherwise be formatted even when nothing is logged.
  if (log::enabled(log::Level::Debug)) {
    log::debug(targets::stratum, "Set difficulty: {} -> target_pool={} for worker {}", format_difficulty(difficulty),
               uint256_debug_text(params.target_pool), worker);
  }
  return {};
}

}  // namespace brenlow
