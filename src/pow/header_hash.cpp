/*
 * Serializes a node's block header into a keyed BLAKE3 hasher and returns the 32-byte digest, or
 * an error for the first field that cannot be encoded. Control runs through block_header_hash: it
 * writes integers as little-endian bytes through HeaderWriter, and decodes hex texts to raw bytes
 * before writing them. The decoders return an empty optional on success and a partly filled error
 * on failure; the caller adds the parent position where there is one, and finish_error then builds
 * the message. The order and width of the writes are the hash format, so changing either changes
 * the digest.
 */
#include "pow/header_hash.h"

#include <blake3.h>
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

#include "protowire.pb.h"

namespace brenlow {
namespace {

// The network's block-hash key: "BlockHash" padded with zero bytes to 32.
constexpr std::array<std::uint8_t, BLAKE3_KEY_LEN> kBlockHashKey = {
    'B', 'l', 'o', 'c', 'k', 'H', 'a', 's', 'h'};

// Callers test for a negative result, since 0 is a valid digit value.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Feeds the serialization to the hasher piece by piece, so the header is never assembled in one
// buffer. It adds no separators or lengths of its own; the caller must write counts where the data
// needs them.
class HeaderWriter {
 public:
  HeaderWriter() { blake3_hasher_init_keyed(&hasher_, kBlockHashKey.data()); }

  void bytes(const void* data, std::size_t len) noexcept { blake3_hasher_update(&hasher_, data, len); }

  // The width of T decides how many bytes are hashed, so callers cast where the width must not
  // depend on an argument's type. Shifting gives the same bytes on any host: a 16-bit 0x0102 is
  // written as 02 01.
  template <typename T>
  void le(T value) noexcept {
    std::uint8_t buf[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) buf[i] = static_cast<std::uint8_t>(value >> (8 * i));
    bytes(buf, sizeof(T));
  }

  Hash32 finish() noexcept {
    Hash32 out{};
    blake3_hasher_finalize(&hasher_, out.data(), out.size());
    return out;
  }

 private:
  blake3_hasher hasher_;
};

// Sets only what is known at the point of failure; the other details keep their defaults until the
// decoder or the caller fills them in.
HeaderHashError make_error(HeaderHashError::Field field, HeaderHashError::Reason reason) {
  HeaderHashError e;
  e.field = field;
  e.reason = reason;
  return e;
}

// Fills in the readable message once every detail is known.
HeaderHashError finish_error(HeaderHashError e) {
  std::string where = header_field_name(e.field);
  // For a parent hash the bare field name would not say which one failed, so level and index must
  // be set before this runs.
  if (e.field == HeaderHashError::Field::ParentHash) {
    where = fmt::format("parents (level {}, hash {})", e.level, e.index);
  }
  switch (e.reason) {
    case HeaderHashError::Reason::VersionTooLarge:
      e.message = fmt::format("header field version: {} does not fit in 16 bits", e.length);
      break;
    case HeaderHashError::Reason::OddLength:
      e.message = fmt::format("header field {}: hash text has odd length {}", where, e.length);
      break;
    case HeaderHashError::Reason::WrongLength:
      e.message = fmt::format("header field {}: hash text has length {}, expected 64", where, e.length);
      break;
    case HeaderHashError::Reason::TooLong:
      e.message = fmt::format("header field {}: text has length {}, at most 64 allowed", where, e.length);
      break;
    case HeaderHashError::Reason::InvalidCharacter: {
      // A plain char may be signed, so the range test and the hex output use the unsigned value.
      // Printable ASCII is quoted as it is, while a newline, for example, is shown as 0x0a.
      const auto byte = static_cast<unsigned char>(e.character);
      e.message = (byte >= 0x20 && byte < 0x7f)
                      ? fmt::format("header field {}: invalid hex character '{}' at position {}", where,
                                    e.character, e.position)
                      : fmt::format("header field {}: invalid hex byte 0x{:02x} at position {}", where,
                                    byte, e.position);
      break;
    }
  }
  return e;
}

// A hash text: exactly 64 hex digits, either case.
std::optional<HeaderHashError> decode_hash_text(std::string_view text, HeaderHashError::Field field,
                                                Hash32& out) {
  using R = HeaderHashError::Reason;
  if (text.size() != 64) {
    // Odd lengths get their own reason: 63 characters give OddLength, while 62 or an empty text
    // give WrongLength.
    auto e = make_error(field, text.size() % 2 != 0 ? R::OddLength : R::WrongLength);
    e.length = text.size();
    return e;
  }
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      auto e = make_error(field, R::InvalidCharacter);
      // The high digit is checked first, so the leftmost bad character is the one reported: if
      // both digits of pair 3 are bad, the position is 6, not 7.
      e.position = hi < 0 ? 2 * i : 2 * i + 1;
      e.character = text[e.position];
      e.length = text.size();
      return e;
    }
    // Text order is byte order, so the first pair becomes out[0]; "a7" gives 10 << 4 | 7 = 0xa7.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return std::nullopt;
}

// blue_work: 0 to 64 hex digits; an odd count reads as if led by a "0".
std::optional<HeaderHashError> decode_blue_work(std::string_view text, std::array<std::uint8_t, 32>& out,
                                                std::size_t& count) {
  using R = HeaderHashError::Reason;
  // This limit also keeps the writes below inside the 32-byte output, as 64 digits fill it
  // exactly.
  if (text.size() > 64) {
    auto e = make_error(HeaderHashError::Field::BlueWork, R::TooLong);
    e.length = text.size();
    return e;
  }
  // Rounds up to whole bytes: "abc" gives count 2 and pad 1, and decodes to 0a bc. An empty text
  // gives count 0 and skips the loop.
  count = (text.size() + 1) / 2;
  const std::size_t pad = text.size() % 2;  // the implied leading zero digit
  for (std::size_t digit = 0; digit < 2 * count; ++digit) {
    int v = 0;
    if (digit >= pad) {
      // digit counts in the padded text and pos in the original one, so a reported position
      // matches what the node sent.
      const std::size_t pos = digit - pad;
      v = hex_value(text[pos]);
      if (v < 0) {
        auto e = make_error(HeaderHashError::Field::BlueWork, R::InvalidCharacter);
        e.position = pos;
        e.character = text[pos];
        e.length = text.size();
        return e;
      }
    }
    if (digit % 2 == 0) {
      // The high half assigns the whole byte and the low half is then ORed in, so earlier contents
      // of the byte do not matter.
      out[digit / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | v);
    }
  }
  return std::nullopt;
}

}  // namespace

// The switch has no default, which lets the compiler warn when an enumerator is added without a
// name; the final return covers values outside the enum.
const char* header_field_name(HeaderHashError::Field field) noexcept {
  switch (field) {
    case HeaderHashError::Field::Version: return "version";
    case HeaderHashError::Field::ParentHash: return "parents";
    case HeaderHashError::Field::HashMerkleRoot: return "hash_merkle_root";
    case HeaderHashError::Field::AcceptedIdMerkleRoot: return "accepted_id_merkle_root";
    case HeaderHashError::Field::UtxoCommitment: return "utxo_commitment";
    case HeaderHashError::Field::BlueWork: return "blue_work";
    case HeaderHashError::Field::PruningPoint: return "pruning_point";
  }
  return "unknown";
}

// The timestamp and nonce come from the arguments and the header's own are not read, so one header
// can be hashed in either form without copying it.
Result<Hash32, HeaderHashError> block_header_hash(const protowire::RpcBlockHeader& header,
                                                  std::int64_t timestamp, std::uint64_t nonce) {
  using F = HeaderHashError::Field;
  // Must come before the narrowing cast below, which would otherwise turn version 0x10001 into 1.
  if (header.version() > 0xffff) {
    auto e = make_error(F::Version, HeaderHashError::Reason::VersionTooLarge);
    e.length = header.version();
    return finish_error(std::move(e));
  }

  HeaderWriter w;
  w.le(static_cast<std::uint16_t>(header.version()));
  // The number of levels, and the number of hashes in each level, go before the hashes themselves.
  // Without them, one level of two parents and two levels of one parent would hash alike.
  w.le(static_cast<std::uint64_t>(header.parents_size()));
  // Shared by the hash fields below; a successful decode overwrites all 32 bytes, so nothing
  // carries over from one field to the next.
  Hash32 hash{};
  for (int level = 0; level < header.parents_size(); ++level) {
    const auto& hashes = header.parents(level).parent_hashes();
    w.le(static_cast<std::uint64_t>(hashes.size()));
    for (int i = 0; i < hashes.size(); ++i) {
      if (auto e = decode_hash_text(hashes.Get(i), F::ParentHash, hash)) {
        e->level = static_cast<std::size_t>(level);
        e->index = static_cast<std::size_t>(i);
        return finish_error(std::move(*e));
      }
      w.bytes(hash.data(), hash.size());
    }
  }

  // Pairs each text with the field to blame if it fails to decode. The array order is the hashing
  // order, and the pointers refer to strings owned by header.
  const std::pair<const std::string*, F> roots[] = {
      {&header.hash_merkle_root(), F::HashMerkleRoot},
      {&header.accepted_id_merkle_root(), F::AcceptedIdMerkleRoot},
      {&header.utxo_commitment(), F::UtxoCommitment},
  };
  for (const auto& [text, field] : roots) {
    if (auto e = decode_hash_text(*text, field, hash)) return finish_error(std::move(*e));
    w.bytes(hash.data(), hash.size());
  }

  w.le(static_cast<std::uint64_t>(timestamp));  // two's complement bits of a negative time
  // Written without a cast, so the number of bytes hashed follows the type the schema gives this
  // field; the same holds for the two scores below.
  w.le(header.bits());
  w.le(nonce);
  w.le(header.daa_score());
  w.le(header.blue_score());

  std::array<std::uint8_t, 32> blue_work{};
  std::size_t blue_work_len = 0;
  if (auto e = decode_blue_work(header.blue_work(), blue_work, blue_work_len)) {
    return finish_error(std::move(*e));
  }
  // The bytes vary in number, so their count goes first; an empty text adds a zero count and no
  // bytes.
  w.le(static_cast<std::uint64_t>(blue_work_len));
  w.bytes(blue_work.data(), blue_work_len);

  if (auto e = decode_hash_text(header.pruning_point(), F::PruningPoint, hash)) {
    return finish_error(std::move(*e));
  }
  w.bytes(hash.data(), hash.size());
  return w.finish();
}

}  // namespace brenlow
