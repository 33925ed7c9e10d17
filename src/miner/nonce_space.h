#pragma once
// The nonces of a mining state narrower than the whole 64-bit space, split among the CPU
// threads so that no two threads, and no thread twice, try the same nonce of one state.
//
// Every nonce of a state has each bit of `nonce_fixed` set and varies only the bits of
// `nonce_mask` that are not fixed (the free bits; they may have holes). The k free bits
// give 2^k nonces; counter value c stands for the nonce whose free bits are the bits of c
// deposited into them in order, OR the fixed bits, so counting up walks the nonces in
// increasing order. Thread i of n owns the counter values [i*2^k/n, (i+1)*2^k/n).
#include <bit>
#include <cstdint>

namespace brenlow {

// True when a state leaves every nonce free: the node block's space, mined along the
// threads' 64-bit ranges instead.
constexpr bool is_full_nonce_space(std::uint64_t nonce_mask, std::uint64_t nonce_fixed) noexcept {
  return nonce_mask == ~std::uint64_t{0} && nonce_fixed == 0;
}

// How many nonces a narrow space holds: 2^k for its k free bits (k is at most 63 unless
// the space is the full one, which is not counted here and gives the largest value).
constexpr std::uint64_t narrow_nonce_space_size(std::uint64_t nonce_mask, std::uint64_t nonce_fixed) noexcept {
  const int free_count = std::popcount(nonce_mask & ~nonce_fixed);
  return free_count < 64 ? std::uint64_t{1} << free_count : ~std::uint64_t{0};
}

// The bits of `value`, lowest first, placed into the set bits of `bits`, lowest first.
constexpr std::uint64_t deposit_bits(std::uint64_t value, std::uint64_t bits) noexcept {
  std::uint64_t out = 0;
  for (; bits != 0 && value != 0; bits &= bits - 1, value >>= 1) {
    if (value & 1) out |= bits & (~bits + 1);
  }
  return out;
}

// One thread's share of a narrow nonce space, walked from a starting point to the end of
// the share and then from its beginning, until every nonce of the share was handed out.
class NonceShare {
 public:
  constexpr NonceShare() = default;

  // The share of thread `index` of `threads` in the space of (`nonce_mask`, `nonce_fixed`),
  // which must not be the full space; the walk starts `rotation` (taken modulo the share's
  // size) nonces into it.
  constexpr NonceShare(std::uint64_t nonce_mask, std::uint64_t nonce_fixed, std::uint16_t threads, std::uint16_t index,
                       std::uint64_t rotation) noexcept
      : free_(nonce_mask & ~nonce_fixed), fixed_(nonce_fixed) {
    using U128 = unsigned __int128;
    const unsigned free_count = static_cast<unsigned>(std::popcount(free_));  // at most 63
    const U128 space = U128{1} << free_count;
    const U128 n = threads == 0 ? 1 : threads;
    first_ = static_cast<std::uint64_t>(space * index / n);
    end_ = static_cast<std::uint64_t>(space * (U128{index} + 1) / n);
    size_ = end_ - first_;
    remaining_ = size_;
    if (size_ != 0) {
      position_ = first_ + rotation % size_;
      free_part_ = deposit_bits(position_, free_);
    }
  }

  constexpr std::uint64_t size() const noexcept { return size_; }
  // Nonces of the share not handed out yet.
  constexpr std::uint64_t remaining() const noexcept { return remaining_; }
  // The next nonce; meaningful while remaining() is not 0.
  constexpr std::uint64_t current() const noexcept { return free_part_ | fixed_; }

  // Hands out the current nonce and moves to the next one.
  constexpr std::uint64_t take() noexcept {
    const std::uint64_t nonce = current();
    --remaining_;
    if (++position_ == end_) {
      position_ = first_;
      free_part_ = deposit_bits(first_, free_);
    } else {
      // The next larger value made of free bits only: carry through the other bits.
      free_part_ = ((free_part_ | ~free_) + 1) & free_;
    }
    return nonce;
  }

 private:
  std::uint64_t free_ = 0;
  std::uint64_t fixed_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t position_ = 0;
  std::uint64_t free_part_ = 0;
};

}  // namespace brenlow
