#pragma once
// The typed form of one pool line, in both directions: reading from and writing to the
// compact JSON object of the line, and the debug text the Debug records show.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/stratum/json_value.h"
#include "common/result.h"

namespace brenlow {

enum class StratumErrorCode : std::uint8_t {
  Unknown = 20,
  JobNotFound = 21,
  DuplicateShare = 22,
  LowDifficultyShare = 23,
  Unauthorized = 24,
  NotSubscribed = 25,
};

// A received code number: 21..25 by its lowest 8 bits, anything else Unknown.
StratumErrorCode stratum_error_code_from_number(std::uint64_t number) noexcept;
// "JobNotFound" etc.
std::string_view debug_name(StratumErrorCode code) noexcept;
// "job-not-found" etc.
std::string_view json_name(StratumErrorCode code) noexcept;

struct SetExtranoncePlain {
  std::string extranonce;
  std::uint32_t size = 0;
  bool operator==(const SetExtranoncePlain&) const = default;
};
struct SetExtranoncePlainEth {
  std::string extranonce;
  bool operator==(const SetExtranoncePlainEth&) const = default;
};
using SetExtranonce = std::variant<SetExtranoncePlain, SetExtranoncePlainEth>;

struct MiningNotifyShort {
  std::string job_id;
  std::array<std::uint64_t, 4> header_hash{};  // least significant word first
  std::uint64_t timestamp = 0;
  bool operator==(const MiningNotifyShort&) const = default;
};
struct MiningNotifySimple {
  std::string job_id;
  std::string hash;  // 64 hex digits of header hash, then 16 of timestamp
  bool operator==(const MiningNotifySimple&) const = default;
};
struct MiningNotifyGeneric {
  JsonValue params;
  friend bool operator==(const MiningNotifyGeneric& a, const MiningNotifyGeneric& b) {
    return a.params == b.params;
  }
};
using MiningNotify = std::variant<MiningNotifyShort, MiningNotifySimple, MiningNotifyGeneric>;

struct MiningSubscribeDefault {
  std::string agent;
  bool operator==(const MiningSubscribeDefault&) const = default;
};
struct MiningSubscribeOptions {
  std::string login;
  std::string agent;
  bool operator==(const MiningSubscribeOptions&) const = default;
};
using MiningSubscribe = std::variant<MiningSubscribeDefault, MiningSubscribeOptions>;

struct MiningSubmitShort {
  std::string login;
  std::string job_id;
  std::string nonce;
  bool operator==(const MiningSubmitShort&) const = default;
};
struct MiningSubmitLong {
  std::array<std::string, 5> params;
  bool operator==(const MiningSubmitLong&) const = default;
};
using MiningSubmit = std::variant<MiningSubmitShort, MiningSubmitLong>;

struct StratumCommand {
  struct SetExtranonce {
    brenlow::SetExtranonce params;
    bool operator==(const SetExtranonce&) const = default;
  };
  struct MiningSetDifficulty {
    float difficulty = 0;
    bool operator==(const MiningSetDifficulty&) const = default;
  };
  struct MiningNotify {
    brenlow::MiningNotify params;
    bool operator==(const MiningNotify&) const = default;
  };
  struct Subscribe {
    MiningSubscribe params;
    bool operator==(const Subscribe&) const = default;
  };
  struct Authorize {
    std::string login;
    std::string password;
    bool operator==(const Authorize&) const = default;
  };
  struct MiningSubmit {
    brenlow::MiningSubmit params;
    bool operator==(const MiningSubmit&) const = default;
  };
  std::variant<SetExtranonce, MiningSetDifficulty, MiningNotify, Subscribe, Authorize, MiningSubmit> value;
  bool operator==(const StratumCommand&) const = default;
};

struct StratumResult {
  struct Plain {
    std::optional<bool> value;
    bool operator==(const Plain&) const = default;
  };
  struct Eth {
    bool ok = false;
    std::string text;
    bool operator==(const Eth&) const = default;
  };
  struct Subscribe {
    std::vector<std::pair<std::string, std::string>> subscriptions;
    std::string extranonce;
    std::uint32_t nonce_size = 0;
    bool operator==(const Subscribe&) const = default;
  };
  struct ShareResult {
    bool accepted = false;
    std::optional<std::string> block_hash;
    bool operator==(const ShareResult&) const = default;
  };
  std::variant<Plain, Eth, Subscribe, ShareResult> value;
  bool operator==(const StratumResult&) const = default;
};

struct StratumError {
  StratumErrorCode code = StratumErrorCode::Unknown;
  std::string message;
  std::optional<JsonValue> data;
  bool operator==(const StratumError&) const = default;
};

using StratumLinePayload = std::variant<StratumCommand, StratumResult, StratumError>;

struct StratumLine {
  std::optional<std::uint32_t> id;
  StratumLinePayload payload;
  std::optional<std::string> jsonrpc;

  // Typed reading of one line's JSON text; the error carries the reader's message.
  static Result<StratumLine> deserialize(std::string_view text);
  // The same on an already read tree (the codec reads each line once).
  static Result<StratumLine> from_json(const JsonNode& root);
  // Compact JSON text without line end; cannot fail.
  std::string serialize() const;
  // The same with the password of a mining.authorize masked, for log records.
  std::string serialize_for_log() const;
  std::string debug_text() const;

  bool operator==(const StratumLine&) const = default;
};

// Reads the "params" value for a command method (one of the seven names).
Result<StratumCommand> deserialize_stratum_params(std::string_view method, const JsonNode& params);

// Shortest decimal text that reads back as the same float, never with an exponent:
// "1", "0.5", "1000000000". Infinities as "inf"/"-inf", NaN as "NaN".
std::string format_difficulty(float difficulty);

std::string debug_text(const StratumCommand& command);
std::string debug_text(const StratumResult& result);
std::string debug_text(const StratumError& error);

// Convenience constructors for the lines the client sends.
StratumLine make_subscribe_line(std::uint32_t id, std::string login, std::string agent);
StratumLine make_authorize_line(std::uint32_t id, std::string login, std::string password);
StratumLine make_submit_line(std::uint32_t id, std::string login, std::string job_id, std::string nonce);

}  // namespace brenlow
