#pragma once
// The keyed BLAKE3 hash of a node block header over its fixed byte serialization.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"
#include "pow/uint256.h"

namespace protowire {
class RpcBlockHeader;
}

namespace brenlow {

// Why a header field from the node could not be serialized; names the first such field.
struct HeaderHashError {
  enum class Field {
    Version,
    ParentHash,  // `level` and `index` say which one
    HashMerkleRoot,
    AcceptedIdMerkleRoot,
    UtxoCommitment,
    BlueWork,
    PruningPoint,
  };
  enum class Reason {
    VersionTooLarge,   // above 0xffff
    OddLength,         // a hash text of odd length
    WrongLength,       // a hash text of even length other than 64
    TooLong,           // blue_work longer than 64 characters
    InvalidCharacter,  // `character` at `position` is not a hex digit
  };

  Field field = Field::Version;
  Reason reason = Reason::VersionTooLarge;
  std::size_t level = 0;     // parent level (ParentHash only)
  std::size_t index = 0;     // position within the level (ParentHash only)
  std::size_t length = 0;    // the text's length, or the version for VersionTooLarge
  std::size_t position = 0;  // InvalidCharacter only
  char character = 0;        // InvalidCharacter only
  std::string message;       // readable description of all of the above

  bool operator==(const HeaderHashError&) const = default;
  const std::string& text() const noexcept { return message; }
};

// Name of a header field as the node's schema spells it ("hash_merkle_root", "parents", ...).
const char* header_field_name(HeaderHashError::Field field) noexcept;

// Pre-proof-of-work form: timestamp = 0 and nonce = 0. Full form: the header's own values.
Result<Hash32, HeaderHashError> block_header_hash(const protowire::RpcBlockHeader& header,
                                                  std::int64_t timestamp, std::uint64_t nonce);

}  // namespace brenlow
