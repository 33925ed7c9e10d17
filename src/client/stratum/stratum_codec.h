#pragma once
// Framing of a pool connection: one JSON object per line, each ended by "\n". Decoding
// applies the protocol's own rules for error replies and job header hashes before the
// typed reading of a line.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "client/stratum/stratum_messages.h"
#include "common/result.h"

namespace brenlow {

// Longest line (without its line end) a pool may send; a longer one is refused rather
// than buffered without bound.
inline constexpr std::size_t kMaxStratumLineLength = 65536;
// Size at which the write buffer is written out before more lines are added.
inline constexpr std::size_t kStratumWriteBufferLimit = 8192;

struct StratumCodecError {
  enum class Kind { JsonParseError, JsonEncodeError, LineSplitError, LineEncodeError, Io, InvalidHeaderHash, LineTooLong };
  Kind kind = Kind::Io;
  std::string text;  // for JsonParseError and InvalidHeaderHash

  static StratumCodecError json_parse(std::string text) { return {Kind::JsonParseError, std::move(text)}; }
  static StratumCodecError invalid_header_hash(std::string text) { return {Kind::InvalidHeaderHash, std::move(text)}; }
  static StratumCodecError io() { return {Kind::Io, {}}; }
  static StratumCodecError line_split() { return {Kind::LineSplitError, {}}; }
  static StratumCodecError line_too_long() { return {Kind::LineTooLong, {}}; }

  // "JSON parse error: ...", "IO error", ...
  std::string message() const;
  // JsonParseError("..."), Io(()), ...
  std::string debug_text() const;
  bool operator==(const StratumCodecError&) const = default;
};

using StratumDecodeResult = Result<StratumLine, StratumCodecError>;

class StratumCodec {
 public:
  // Takes one complete line off the front of `buffer` and decodes it; nullopt when no
  // complete line is buffered yet.
  std::optional<StratumDecodeResult> decode(std::string& buffer);
  // The same after the end of input, where an unterminated rest is the last line.
  std::optional<StratumDecodeResult> decode_eof(std::string& buffer);
  // Appends the line's JSON text and "\n".
  void encode(const StratumLine& line, std::string& out);

  // Decodes one line's text (without its line end).
  static StratumDecodeResult decode_line(std::string_view line, bool eof);

 private:
  // Splitting: the next line's text (line end removed), an error, or nothing yet.
  std::optional<Result<std::string, StratumCodecError>> split(std::string& buffer);

  std::size_t searched_ = 0;  // front bytes already searched for "\n"
};

}  // namespace brenlow
