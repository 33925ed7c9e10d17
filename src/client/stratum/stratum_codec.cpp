/*
 * Cuts buffered pool input into lines and decodes each to a StratumLine or an error, and turns
 * outgoing lines into JSON text. decode and decode_eof both go through split, which finds the line
 * end and checks length and UTF-8, then pass the text to decode_line, which uses no codec state.
 * searched_ is the only state kept between calls and describes the caller's buffer, so a codec
 * must stay with one buffer that is only appended to between calls.
 */
#include "client/stratum/stratum_codec.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "common/log_text.h"

namespace brenlow {

std::string StratumCodecError::message() const {
  switch (kind) {
    case Kind::JsonParseError: return "JSON parse error: " + text;
    case Kind::JsonEncodeError: return "JSON encode error";
    case Kind::LineSplitError: return "Line split error";
    case Kind::LineEncodeError: return "Line encode error";
    case Kind::Io: return "IO error";
    case Kind::InvalidHeaderHash: return "Invalid header_hash: " + text;
    case Kind::LineTooLong: return fmt::format("Line too long: more than {} bytes", kMaxStratumLineLength);
  }
  // Reached only if kind holds a value outside the enumerators, since each of them has its own
  // case.
  return "IO error";
}

std::string StratumCodecError::debug_text() const {
  switch (kind) {
    case Kind::JsonParseError: return "JsonParseError(" + debug_quote(text) + ")";
    case Kind::JsonEncodeError: return "JsonEncodeError";
    case Kind::LineSplitError: return "LineSplitError";
    case Kind::LineEncodeError: return "LineEncodeError";
    case Kind::Io: return "Io(())";
    case Kind::InvalidHeaderHash: return "InvalidHeaderHash(" + debug_quote(text) + ")";
    case Kind::LineTooLong: return "LineTooLong";
  }
  return "Io(())";
}

namespace {

Result<std::string, StratumCodecError> checked_line(std::string line) {
  if (!is_valid_utf8(line)) return StratumCodecError::line_split();
  return line;
}

}  // namespace

std::optional<Result<std::string, StratumCodecError>> StratumCodec::split(std::string& buffer) {
  // Bytes before searched_ are known to hold no "\n": after a call on 5000 bytes without one, the
  // next search starts at 5000.
  const auto pos = buffer.find('\n', std::min(searched_, buffer.size()));
  if (pos == std::string::npos) {
    searched_ = buffer.size();
    // One byte more may still be the "\r" of a line within the bound whose "\n" is yet to come.
    if (buffer.size() > kMaxStratumLineLength + 1 ||
        (buffer.size() == kMaxStratumLineLength + 1 && buffer.back() != '\r')) {
      // Nothing of this line can be used; drop it so memory stays bounded.
      buffer.clear();
      searched_ = 0;
      return Result<std::string, StratumCodecError>(StratumCodecError::line_too_long());
    }
    return std::nullopt;
  }
  std::string line = buffer.substr(0, pos);
  buffer.erase(0, pos + 1);
  searched_ = 0;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Still needed here, since the excess bytes and the "\n" can arrive together, in which case the
  // check above never saw the unfinished line.
  if (line.size() > kMaxStratumLineLength) return Result<std::string, StratumCodecError>(StratumCodecError::line_too_long());
  return checked_line(std::move(line));
}

// nullopt means more bytes are needed, while a failed result means a line was taken or dropped and
// could not be used.
std::optional<StratumDecodeResult> StratumCodec::decode(std::string& buffer) {
  auto line = split(buffer);
  if (!line) return std::nullopt;
  if (!*line) return StratumDecodeResult(std::move(*line).error());
  return decode_line(**line, false);
}

// Called repeatedly, this hands out the remaining complete lines first, then the unterminated
// rest, then nullopt.
std::optional<StratumDecodeResult> StratumCodec::decode_eof(std::string& buffer) {
  auto line = split(buffer);
  if (line) {
    if (!*line) return StratumDecodeResult(std::move(*line).error());
    return decode_line(**line, true);
  }
  if (buffer.empty() || buffer == "\r") {
    buffer.clear();
    searched_ = 0;
    return std::nullopt;
  }
  std::string rest = std::move(buffer);
  // A moved-from string has an unspecified value, so clear() makes sure the next call finds the
  // buffer empty.
  buffer.clear();
  searched_ = 0;
  // split let this rest through, so it is at most 65536 bytes once a "\r" is removed.
  if (rest.back() == '\r') rest.pop_back();
  auto checked = checked_line(std::move(rest));
  if (!checked) return StratumDecodeResult(std::move(checked).error());
  return decode_line(*checked, true);
}

StratumDecodeResult StratumCodec::decode_line(std::string_view line, bool eof) {
  const auto& target = targets::stratum_codec;
  log::debug(target, "{}{}", eof ? "Attempting to parse StratumLine (EOF): " : "Attempting to parse StratumLine: ",
             logged(line));

  auto parsed = read_json(line);
  if (!parsed) return StratumCodecError::json_parse(parsed.error().message);
  const JsonNode& root = *parsed;

  // Stays empty for a missing, negative or non-integer id. The error and generic results below use
  // it, while the typed reading works from root itself.
  std::optional<std::uint32_t> id;
  if (const JsonNode* n = root.member("id"); n && n->is_non_negative_integer()) {
    id = static_cast<std::uint32_t>(n->as_non_negative_integer());
  }
  std::optional<std::string> jsonrpc;
  if (const JsonNode* n = root.member("jsonrpc"); n && n->is_string()) jsonrpc = n->text;

  // Error replies are read by these rules rather than the typed form, so that pools that
  // send numeric codes and free-form data are understood.
  if (const JsonNode* error = root.member("error"); error && error->is_array() && error->items.size() >= 2) {
    // For [21, "stale"] the code comes from 21, the message is "stale" and data stays unset. A
    // code sent as a string gives Unknown.
    const JsonNode& first = error->items[0];
    StratumError e;
    e.code = first.is_non_negative_integer() ? stratum_error_code_from_number(first.as_non_negative_integer())
                                             : StratumErrorCode::Unknown;
    e.message = error->items[1].is_string() ? error->items[1].text : std::string("Unknown error");
    if (error->items.size() >= 3) e.data = JsonValue(error->items[2]);
    StratumLine out{id, std::move(e), std::move(jsonrpc)};
    if (log::enabled(log::Level::Debug)) {
      log::debug(target, "{}{}",
                 eof ? "Successfully parsed error StratumLine (EOF): " : "Successfully parsed error StratumLine: ",
                 logged(out.debug_text()));
    }
    return out;
  }

  const JsonNode* method = root.member("method");
  const bool is_notify = method && method->is_string() && method->text == "mining.notify";
  const JsonNode* params = root.member("params");
  // Checked before the typed reading, because a mining.notify that fails there is accepted in
  // generic form below, which could hide a bad hash. [1, 2, 3, 4] passes and [1, 2, 3] is an
  // error, while a second parameter that is not an array skips the check.
  if (is_notify && params && params->is_array() && params->items.size() >= 3 && params->items[1].is_array()) {
    const auto& words = params->items[1].items;
    const bool good = words.size() == 4 && std::all_of(words.begin(), words.end(), [](const JsonNode& w) {
                        return w.is_non_negative_integer();
                      });
    if (!good) {
      const std::string shown = JsonValue(params->items[1]).debug_text();
      log::debug(target, "{}{}", eof ? "Invalid header_hash in mining.notify (EOF): " : "Invalid header_hash in mining.notify: ",
                 logged(shown));
      return StratumCodecError::invalid_header_hash("Expected array of 4 u64 values, got " + shown);
    }
  }

  auto typed = StratumLine::from_json(root);
  if (typed) {
    if (log::enabled(log::Level::Debug)) {
      log::debug(target, "{}{}", eof ? "Successfully parsed StratumLine (EOF): " : "Successfully parsed StratumLine: ",
                 logged(typed->debug_text()));
    }
    return std::move(*typed);
  }
  // A mining.notify whose shape the typed reading refuses is kept with its raw params, or a
  // default JsonValue if it has none. Other lines that fail become a parse error.
  if (is_notify) {
    StratumLine out{id,
                    StratumCommand{StratumCommand::MiningNotify{MiningNotifyGeneric{params ? JsonValue(*params) : JsonValue()}}},
                    std::move(jsonrpc)};
    if (log::enabled(log::Level::Debug)) log::debug(target, "Parsed as generic mining.notify: {}", logged(out.debug_text()));
    return out;
  }
  return StratumCodecError::json_parse(
      fmt::format("Failed to parse StratumLine: {}. Raw JSON: {}", typed.error().message, line));
}

void StratumCodec::encode(const StratumLine& line, std::string& out) {
  if (log::enabled(log::Level::Debug)) {
    // The record masks the password of a mining.authorize.
    log::debug(targets::stratum_codec, "Encoding StratumLine: {}", logged(line.serialize_for_log()));
  }
  // Appending lets several lines gather in one buffer before it is written.
  out += line.serialize();
  out += '\n';
}

}  // namespace brenlow
