#pragma once
// 256-bit unsigned numbers for targets and proof-of-work values.
#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

namespace brenlow {

using Hash32 = std::array<std::uint8_t, 32>;

struct Uint256 {
  // words[0] holds bits 0..63 (least significant), words[3] bits 192..255.
  std::array<std::uint64_t, 4> words{};

  constexpr Uint256() = default;
  constexpr Uint256(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3)
      : words{w0, w1, w2, w3} {}

  // Little-endian byte view: byte 0 is the least significant byte.
  static Uint256 from_le_bytes(std::span<const std::uint8_t, 32> bytes) noexcept;
  Hash32 to_le_bytes() const noexcept;

  constexpr bool is_zero() const noexcept {
    return (words[0] | words[1] | words[2] | words[3]) == 0;
  }

  // Numeric order: the most significant differing word decides.
  friend constexpr std::strong_ordering operator<=>(const Uint256& a, const Uint256& b) noexcept {
    for (int i = 3; i >= 0; --i) {
      if (a.words[i] != b.words[i]) return a.words[i] <=> b.words[i];
    }
    return std::strong_ordering::equal;
  }
  friend constexpr bool operator==(const Uint256& a, const Uint256& b) noexcept = default;
};

// The network's compact target encoding ("bits" of a block header).
Uint256 compact_to_target(std::uint32_t bits) noexcept;

// The proof-of-work test: a value meets a target when it is at most the target.
inline bool meets_target(const Uint256& pow_value, const Uint256& target) noexcept {
  return pow_value <= target;
}

// 64 lower-case hex digits, byte 0 first.
std::string format_hash_hex(std::span<const std::uint8_t, 32> bytes);
std::string format_hash_hex(const Uint256& value);
// Appends the same digits to an existing text (no allocation beyond growth of `out`).
void append_hash_hex(std::string& out, std::span<const std::uint8_t, 32> bytes);

}  // namespace brenlow
