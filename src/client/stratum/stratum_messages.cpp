/*
 * Turns the JSON tree of one pool line into typed values and back, and renders the same values as
 * debug text. Reading goes from deserialize to from_json, which takes out id and jsonrpc and then
 * tries the remaining members as a command, a result and an error, in that order. A command goes
 * on to deserialize_stratum_params, which picks the reader for its method. Where a value may have
 * several shapes, the readers try them in a fixed order and drop the error of a failed try, so the
 * order decides the type. Writing runs through line_json for both serialize and serialize_for_log.
 * The functions keep no state between calls.
 */
#include "client/stratum/stratum_messages.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

namespace brenlow {

namespace {

using Kind = JsonNode::Kind;

template <typename T>
using Read = Result<T>;

// read_command checks a method against this list before it looks at the params. The list, the
// names spelled out in read_command's error text and the branches of deserialize_stratum_params
// must change together: a name added here alone would pass the check and then end in the last
// return of that function.
constexpr std::string_view kMethodNames[] = {
    "mining.set_extranonce", "set_extranonce", "mining.set_difficulty", "mining.notify",
    "mining.subscribe",      "mining.authorize", "mining.submit"};

// Goes through the JSON writer so that a whole number keeps its fraction: 1.0 gives "1.0", which
// tells it from an integer in an error text.
std::string number_text(double v) { return nlohmann::json(v).dump(); }

// What a value is, as the reader's type errors name it.
std::string unexpected(const JsonNode& n) {
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return fmt::format("integer `{}`", n.unsigned_value);
    case Kind::Signed: return fmt::format("integer `{}`", n.signed_value);
    case Kind::Float: return fmt::format("floating point `{}`", number_text(n.float_value));
    case Kind::String: return "string " + debug_quote(n.text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Keeps a defined return value for a kind that matches no case above.
  return "value";
}

// For a value of the wrong kind; null read as a u32 gives "invalid type: null, expected u32". A
// value of the right kind that is out of range gets "invalid value" from read_unsigned instead.
Error invalid_type(const JsonNode& n, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", unexpected(n), expected));
}

// Takes integer nodes only. A float is a type error even when it is whole, so 5.0 is refused
// rather than converted, and a negative integer is an invalid value.
Read<std::uint64_t> read_unsigned(const JsonNode& n, std::uint64_t max, std::string_view name) {
  if (n.kind == Kind::Unsigned) {
    if (n.unsigned_value > max) {
      return Error(fmt::format("invalid value: integer `{}`, expected {}", n.unsigned_value, name));
    }
    return n.unsigned_value;
  }
  if (n.kind == Kind::Signed) {
    if (n.signed_value < 0) {
      return Error(fmt::format("invalid value: integer `{}`, expected {}", n.signed_value, name));
    }
    return static_cast<std::uint64_t>(n.signed_value);
  }
  return invalid_type(n, name);
}

// 4294967295 is the largest unsigned integer accepted; 4294967296 gives "invalid value: integer
// `4294967296`, expected u32".
Read<std::uint32_t> read_u32(const JsonNode& n) {
  auto v = read_unsigned(n, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return std::move(v).error();
  return static_cast<std::uint32_t>(*v);
}

Read<std::uint64_t> read_u64(const JsonNode& n) {
  return read_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Copies the text and leaves the node as it was, so a caller whose shape does not fit can read the
// same node again as another shape.
Read<std::string> read_string(const JsonNode& n) {
  if (n.kind != Kind::String) return invalid_type(n, "a string");
  return n.text;
}

Read<bool> read_bool(const JsonNode& n) {
  if (n.kind != Kind::Bool) return invalid_type(n, "a boolean");
  return n.boolean;
}

// The nearest float; magnitudes beyond its range become infinite with their sign.
float to_float(double d) {
  // Halfway between the largest float and 2^128: from here on rounding gives infinity.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  // Converting a double outside the float range is undefined in C++, so both ends are settled
  // before the cast. 1e39 becomes infinity here, while 3.4028235e38 lies below kOverflow and
  // rounds to the largest float.
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Integers are accepted as well as floats, since JSON may write a difficulty as 1 or 1.0. Integers
// above 2^24 can lose digits: 16777217 becomes 16777216. Even the largest 64-bit integer is within
// float range, so only the Float case needs to_float.
Read<float> read_f32(const JsonNode& n) {
  switch (n.kind) {
    case Kind::Unsigned: return static_cast<float>(n.unsigned_value);
    case Kind::Signed: return static_cast<float>(n.signed_value);
    case Kind::Float: return to_float(n.float_value);
    default: return invalid_type(n, "f32");
  }
}

// An array of exactly `size` elements.
Read<const std::vector<JsonNode>*> read_group(const JsonNode& n, std::size_t size) {
  if (n.kind != Kind::Array) return invalid_type(n, fmt::format("a tuple of size {}", size));
  if (n.items.size() != size) {
    return Error(fmt::format("invalid length {}, expected a tuple of size {}", n.items.size(), size));
  }
  // The pointer leads into `n` and is valid only while that node lives unchanged. Callers write
  // `**group`: the first star opens the Result, the second follows the pointer.
  return &n.items;
}

// Reads each element of an exact group as text.
template <std::size_t N>
Read<std::array<std::string, N>> read_texts(const JsonNode& n) {
  // The length is checked before an element is read, and the first element that is not a string
  // ends the read with its error, so a partly filled array is not handed out.
  auto group = read_group(n, N);
  if (!group) return std::move(group).error();
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    auto s = read_string((**group)[i]);
    if (!s) return std::move(s).error();
    out[i] = std::move(*s);
  }
  return out;
}

// Used once no shape has fitted. The errors of the single tries are gone by then, so the text
// names only the type that was wanted.
Error no_variant(std::string_view name) {
  return Error(fmt::format("data did not match any variant of untagged enum {}", name));
}

// ["ab12", 4] gives the plain pair and a bare "ab12" gives the Eth form. A pair whose second
// element is not a u32 is not a string either, so it ends in the no-variant error.
Read<SetExtranonce> read_set_extranonce(const JsonNode& params) {
  if (auto group = read_group(params, 2); group) {
    auto text = read_string((**group)[0]);
    auto size = read_u32((**group)[1]);
    if (text && size) return SetExtranonce(SetExtranoncePlain{std::move(*text), *size});
  }
  if (params.kind == Kind::String) return SetExtranonce(SetExtranoncePlainEth{params.text});
  return no_variant("SetExtranonce");
}

// The number must be wrapped in an array of one: [0.5] is read, while a bare 0.5 is a type error.
Read<float> read_difficulty(const JsonNode& params) {
  auto group = read_group(params, 1);
  if (!group) return std::move(group).error();
  return read_f32((**group)[0]);
}

// Always yields a value, because the generic shape takes whatever the other two refuse; it must
// therefore stay last. ["j1", [1, 2, 3, 4], 1700] is Short and ["j1", "ab"] is Simple. ["j1", [1,
// 2, 3], 1700] has one word too few and ends up Generic.
Read<MiningNotify> read_notify(const JsonNode& params) {
  if (auto group = read_group(params, 3); group) {
    const auto& items = **group;
    auto job = read_string(items[0]);
    auto words = read_group(items[1], 4);
    auto timestamp = read_u64(items[2]);
    if (job && words && timestamp) {
      MiningNotifyShort s{std::move(*job), {}, *timestamp};
      bool ok = true;
      for (std::size_t i = 0; i < 4 && ok; ++i) {
        auto w = read_u64((**words)[i]);
        if (w) {
          s.header_hash[i] = *w;
        } else {
          // One bad word drops the whole short form. `params` has not been altered, so the later
          // shapes still see it complete.
          ok = false;
        }
      }
      if (ok) return MiningNotify(std::move(s));
    }
  }
  if (auto texts = read_texts<2>(params); texts) {
    // The text of the hash is taken as it comes; neither its length nor its digits are checked at
    // this point.
    return MiningNotify(MiningNotifySimple{std::move((*texts)[0]), std::move((*texts)[1])});
  }
  return MiningNotify(MiningNotifyGeneric{JsonValue(params)});
}

// The number of texts decides the form, and with it the meaning of the first one: ["x"] holds an
// agent, while ["x", "y"] holds the login first and then the agent.
Read<MiningSubscribe> read_subscribe(const JsonNode& params) {
  if (auto t = read_texts<1>(params); t) return MiningSubscribe(MiningSubscribeDefault{std::move((*t)[0])});
  if (auto t = read_texts<2>(params); t) {
    return MiningSubscribe(MiningSubscribeOptions{std::move((*t)[0]), std::move((*t)[1])});
  }
  return no_variant("MiningSubscribe");
}

// Exactly three or exactly five texts fit. Four texts, or an element that is not a string, give
// the no-variant error.
Read<MiningSubmit> read_submit(const JsonNode& params) {
  if (auto t = read_texts<3>(params); t) {
    return MiningSubmit(MiningSubmitShort{std::move((*t)[0]), std::move((*t)[1]), std::move((*t)[2])});
  }
  if (auto t = read_texts<5>(params); t) return MiningSubmit(MiningSubmitLong{std::move(*t)});
  return no_variant("MiningSubmit");
}

using Members = std::vector<const std::pair<std::string, JsonNode>*>;

// The one value of `key` among `members`; nullptr when missing.
Read<const JsonNode*> unique_member(const Members& members, std::string_view key) {
  const JsonNode* found = nullptr;
  for (const auto* m : members) {
    if (m->first != key) continue;
    // The scan goes on after a match so that a second one is noticed. Callers thus have three
    // outcomes to tell apart: an error for a duplicate, nullptr for a missing key, and a pointer
    // to the value.
    if (found) return Error(fmt::format("duplicate field `{}`", key));
    found = &m->second;
  }
  return found;
}

// Looks only at method and params and ignores other members. Duplicates of either are reported
// first, then a missing, wrongly typed or unknown method, and a missing params last. from_json
// uses only the fact of a failure and moves on to the result shape.
Read<StratumCommand> read_command(const Members& members) {
  auto method = unique_member(members, "method");
  if (!method) return std::move(method).error();
  auto params = unique_member(members, "params");
  if (!params) return std::move(params).error();
  if (!*method) return Error("missing field `method`");
  const JsonNode& m = **method;
  if (m.kind != Kind::String) return invalid_type(m, "variant identifier");
  bool known = false;
  for (auto name : kMethodNames) known = known || name == m.text;
  if (!known) {
    return Error(fmt::format(
        "unknown variant `{}`, expected one of `mining.set_extranonce`, `set_extranonce`, "
        "`mining.set_difficulty`, `mining.notify`, `mining.subscribe`, `mining.authorize`, "
        "`mining.submit`",
        m.text));
  }
  // Only an absent member counts as missing. A params of null is present and goes to the method's
  // reader, where mining.notify keeps it as Generic and the other methods refuse it.
  if (!*params) return Error("missing field `params`");
  return deserialize_stratum_params(m.text, **params);
}

// Keys other than accepted and block_hash are skipped. The members are gathered first and read
// afterwards, so a duplicate key is reported ahead of a wrongly typed value.
Read<StratumResult::ShareResult> read_share_result(const JsonNode& n) {
  if (n.kind != Kind::Object) return invalid_type(n, "struct ShareResult");
  const JsonNode* accepted = nullptr;
  const JsonNode* block_hash = nullptr;
  for (const auto& [key, value] : n.members) {
    if (key == "accepted") {
      if (accepted) return Error("duplicate field `accepted`");
      accepted = &value;
    } else if (key == "block_hash") {
      if (block_hash) return Error("duplicate field `block_hash`");
      block_hash = &value;
    }
  }
  if (!accepted) return Error("missing field `accepted`");
  auto a = read_bool(*accepted);
  if (!a) return std::move(a).error();
  StratumResult::ShareResult out{*a, std::nullopt};
  // A block_hash of null means the same as an absent one: both leave the optional empty.
  if (block_hash && block_hash->kind != Kind::Null) {
    auto h = read_string(*block_hash);
    if (!h) return std::move(h).error();
    out.block_hash = std::move(*h);
  }
  return out;
}

// Kind and length tell the shapes apart: null or true is Plain, [true, "ok"] is Eth, [[["a",
// "b"]], "ab12", 4] is Subscribe and an object is a ShareResult. An array whose elements do not
// fit falls through to read_share_result, which refuses it because it is not an object. A bare
// number or string fits nothing.
Read<StratumResult> read_result_value(const JsonNode& n) {
  if (n.kind == Kind::Null) return StratumResult{StratumResult::Plain{std::nullopt}};
  if (n.kind == Kind::Bool) return StratumResult{StratumResult::Plain{n.boolean}};
  if (auto group = read_group(n, 2); group) {
    auto ok = read_bool((**group)[0]);
    auto text = read_string((**group)[1]);
    if (ok && text) return StratumResult{StratumResult::Eth{*ok, std::move(*text)}};
  }
  if (auto group = read_group(n, 3); group) {
    const auto& items = **group;
    auto extranonce = read_string(items[1]);
    auto size = read_u32(items[2]);
    // The first element must itself be an array before its items are walked. It may be empty: [[],
    // "ab12", 4] gives a Subscribe without subscriptions.
    if (items[0].kind == Kind::Array && extranonce && size) {
      StratumResult::Subscribe s{{}, std::move(*extranonce), *size};
      bool ok = true;
      for (const auto& pair : items[0].items) {
        auto texts = read_texts<2>(pair);
        // Each entry must be a pair of texts; a single bad one rejects the whole list instead of
        // being left out.
        if (!texts) {
          ok = false;
          break;
        }
        s.subscriptions.emplace_back(std::move((*texts)[0]), std::move((*texts)[1]));
      }
      if (ok) return StratumResult{std::move(s)};
    }
  }
  if (auto share = read_share_result(n); share) return StratumResult{std::move(*share)};
  return no_variant("StratumResult");
}

Read<StratumResult> read_result(const Members& members) {
  auto result = unique_member(members, "result");
  if (!result) return std::move(result).error();
  // Tests whether the member exists, not its value. A result of null is present and becomes a
  // Plain without a value.
  if (!*result) return Error("missing field `result`");
  return read_result_value(**result);
}

// Expects exactly [name, message, data], with the code given as its JSON name and not as a number,
// for example ["job-not-found", "Unknown job", null].
Read<StratumError> read_error(const Members& members) {
  auto error = unique_member(members, "error");
  if (!error) return std::move(error).error();
  if (!*error) return Error("missing field `error`");
  auto group = read_group(**error, 3);
  if (!group) return std::move(group).error();
  const auto& items = **group;
  auto name = read_string(items[0]);
  if (!name) return std::move(name).error();
  std::optional<StratumErrorCode> code;
  // Walks the enumerators, which run from 20 to 25 without a gap, and compares with json_name, so
  // reading and writing share one set of names. A new code needs this bound and the list in the
  // error text below extended.
  for (int v = 20; v <= 25; ++v) {
    const auto c = static_cast<StratumErrorCode>(v);
    if (json_name(c) == *name) code = c;
  }
  if (!code) {
    return Error(fmt::format(
        "unknown variant `{}`, expected one of `unknown`, `job-not-found`, `duplicate-share`, "
        "`low-difficulty-share`, `unauthorized`, `not-subscribed`",
        *name));
  }
  auto message = read_string(items[1]);
  if (!message) return std::move(message).error();
  StratumError out{*code, std::move(*message), std::nullopt};
  // Null data is stored as an empty optional, which line_json writes as null again.
  if (items[2].kind != Kind::Null) out.data = JsonValue(items[2]);
  return out;
}

// ---- writing ----

using OJson = nlohmann::ordered_json;

OJson difficulty_json(float d) {
  // JSON has no infinity or NaN, so they are written as null. read_f32 refuses null, so such a
  // line does not read back as a difficulty.
  if (!std::isfinite(d)) return nullptr;
  // The shortest float text, read as a double, is written back with the same digits.
  return std::strtod(fmt::format("{}", d).c_str(), nullptr);
}

// Returns the params and sets `method` in the same visit, so the two cannot disagree. The arrays
// must keep the element order that the readers above expect. A command read under the name
// set_extranonce is written as mining.set_extranonce.
OJson params_json(const StratumCommand& c, const char*& method) {
  return std::visit(
      [&](const auto& v) -> OJson {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, StratumCommand::SetExtranonce>) {
          method = "mining.set_extranonce";
          if (const auto* p = std::get_if<SetExtranoncePlain>(&v.params)) return OJson::array({p->extranonce, p->size});
          return std::get<SetExtranoncePlainEth>(v.params).extranonce;
        } else if constexpr (std::is_same_v<T, StratumCommand::MiningSetDifficulty>) {
          method = "mining.set_difficulty";
          return OJson::array({difficulty_json(v.difficulty)});
        } else if constexpr (std::is_same_v<T, StratumCommand::MiningNotify>) {
          method = "mining.notify";
          if (const auto* s = std::get_if<MiningNotifyShort>(&v.params)) {
            return OJson::array({s->job_id,
                                 OJson::array({s->header_hash[0], s->header_hash[1], s->header_hash[2],
                                               s->header_hash[3]}),
                                 s->timestamp});
          }
          if (const auto* s = std::get_if<MiningNotifySimple>(&v.params)) return OJson::array({s->job_id, s->hash});
          return OJson(std::get<MiningNotifyGeneric>(v.params).params.get());
        } else if constexpr (std::is_same_v<T, StratumCommand::Subscribe>) {
          method = "mining.subscribe";
          if (const auto* d = std::get_if<MiningSubscribeDefault>(&v.params)) return OJson::array({d->agent});
          const auto& o = std::get<MiningSubscribeOptions>(v.params);
          return OJson::array({o.login, o.agent});
        } else if constexpr (std::is_same_v<T, StratumCommand::Authorize>) {
          method = "mining.authorize";
          return OJson::array({v.login, v.password});
        } else {
          method = "mining.submit";
          if (const auto* s = std::get_if<MiningSubmitShort>(&v.params)) {
            return OJson::array({s->login, s->job_id, s->nonce});
          }
          const auto& l = std::get<MiningSubmitLong>(v.params).params;
          return OJson::array({l[0], l[1], l[2], l[3], l[4]});
        }
      },
      c.value);
}

OJson result_json(const StratumResult& r) {
  return std::visit(
      [](const auto& v) -> OJson {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, StratumResult::Plain>) {
          if (!v.value) return nullptr;
          return *v.value;
        } else if constexpr (std::is_same_v<T, StratumResult::Eth>) {
          return OJson::array({v.ok, v.text});
        } else if constexpr (std::is_same_v<T, StratumResult::Subscribe>) {
          // The list is built as an explicit array, because nlohmann would take a brace list made
          // up of pairs that start with a text for an object. With no subscriptions it stays [].
          OJson subs = OJson::array();
          for (const auto& [a, b] : v.subscriptions) subs.push_back(OJson::array({a, b}));
          return OJson::array({subs, v.extranonce, v.nonce_size});
        } else {
          // Both keys are written even without a hash, which then appears as null;
          // read_share_result turns that back into an empty optional.
          OJson o = OJson::object();
          o["accepted"] = v.accepted;
          o["block_hash"] = v.block_hash ? OJson(*v.block_hash) : OJson(nullptr);
          return o;
        }
      },
      r.value);
}

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// keys in the text. id is always written, as null when unset, while jsonrpc appears only when set.
// A subscribe line with id 1, login "w" and agent "a" becomes
// {"id":1,"method":"mining.subscribe","params":["w","a"]}.
OJson line_json(const StratumLine& line, bool mask_password) {
  OJson o = OJson::object();
  o["id"] = line.id ? OJson(*line.id) : OJson(nullptr);
  if (const auto* c = std::get_if<StratumCommand>(&line.payload)) {
    const char* method = "";
    // This call fills in `method`, so it has to come before the key of that name is written.
    OJson params = params_json(*c, method);
    // Index 1 is the password because params_json writes [login, password]; the two must change
    // together. Only the tree built here is altered, not the line itself.
    if (mask_password && std::holds_alternative<StratumCommand::Authorize>(c->value)) params[1] = "***";
    o["method"] = method;
    o["params"] = std::move(params);
  } else if (const auto* r = std::get_if<StratumResult>(&line.payload)) {
    o["result"] = result_json(*r);
  } else {
    const auto& e = std::get<StratumError>(line.payload);
    o["error"] = OJson::array({json_name(e.code), e.message,
                               e.data ? OJson(e.data->get()) : OJson(nullptr)});
  }
  if (line.jsonrpc) o["jsonrpc"] = *line.jsonrpc;
  return o;
}

// ---- debug texts ----

std::string debug_difficulty(float d) {
  std::string s = format_difficulty(d);
  // format_difficulty writes whole numbers without a point, so 1 becomes "1.0" here and 0.5 stays
  // "0.5". The finite check keeps "inf" from turning into "inf.0".
  if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_command_content(const StratumCommand& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, StratumCommand::SetExtranonce>) {
          if (const auto* p = std::get_if<SetExtranoncePlain>(&v.params)) {
            return fmt::format("SetExtranonce(SetExtranoncePlain(({}, {})))", debug_quote(p->extranonce), p->size);
          }
          return fmt::format("SetExtranonce(SetExtranoncePlainEth({}))",
                             debug_quote(std::get<SetExtranoncePlainEth>(v.params).extranonce));
        } else if constexpr (std::is_same_v<T, StratumCommand::MiningSetDifficulty>) {
          // The comma after the single value marks a tuple of one, as in
          // MiningSetDifficulty((1.0,)).
          return fmt::format("MiningSetDifficulty(({},))", debug_difficulty(v.difficulty));
        } else if constexpr (std::is_same_v<T, StratumCommand::MiningNotify>) {
          if (const auto* s = std::get_if<MiningNotifyShort>(&v.params)) {
            return fmt::format("MiningNotify(MiningNotifyShort(({}, [{}, {}, {}, {}], {})))", debug_quote(s->job_id),
                               s->header_hash[0], s->header_hash[1], s->header_hash[2], s->header_hash[3],
                               s->timestamp);
          }
          if (const auto* s = std::get_if<MiningNotifySimple>(&v.params)) {
            return fmt::format("MiningNotify(MiningNotifySimple(({}, {})))", debug_quote(s->job_id),
                               debug_quote(s->hash));
          }
          return fmt::format("MiningNotify(MiningNotifyGeneric({}))",
                             std::get<MiningNotifyGeneric>(v.params).params.debug_text());
        } else if constexpr (std::is_same_v<T, StratumCommand::Subscribe>) {
          if (const auto* d = std::get_if<MiningSubscribeDefault>(&v.params)) {
            return fmt::format("Subscribe(MiningSubscribeDefault(({},)))", debug_quote(d->agent));
          }
          const auto& o = std::get<MiningSubscribeOptions>(v.params);
          return fmt::format("Subscribe(MiningSubscribeOptions(({}, {})))", debug_quote(o.login),
                             debug_quote(o.agent));
        } else if constexpr (std::is_same_v<T, StratumCommand::Authorize>) {
          return fmt::format("Authorize(({}, {}))", debug_quote(v.login), debug_quote(v.password));
        } else {
          if (const auto* s = std::get_if<MiningSubmitShort>(&v.params)) {
            return fmt::format("MiningSubmit(MiningSubmitShort(({}, {}, {})))", debug_quote(s->login),
                               debug_quote(s->job_id), debug_quote(s->nonce));
          }
          const auto& l = std::get<MiningSubmitLong>(v.params).params;
          return fmt::format("MiningSubmit(MiningSubmitLong(({}, {}, {}, {}, {})))", debug_quote(l[0]),
                             debug_quote(l[1]), debug_quote(l[2]), debug_quote(l[3]), debug_quote(l[4]));
        }
      },
      c.value);
}

}  // namespace

StratumErrorCode stratum_error_code_from_number(std::uint64_t number) noexcept {
  // Only the lowest byte counts: 277 is 256 + 21 and gives JobNotFound, while 300 leaves 44 and
  // gives Unknown. 20 needs no case of its own, since the last return already has that value.
  const auto low = static_cast<std::uint8_t>(number & 0xff);
  if (low >= 21 && low <= 25) return static_cast<StratumErrorCode>(low);
  return StratumErrorCode::Unknown;
}

std::string_view debug_name(StratumErrorCode code) noexcept {
  switch (code) {
    case StratumErrorCode::Unknown: return "Unknown";
    case StratumErrorCode::JobNotFound: return "JobNotFound";
    case StratumErrorCode::DuplicateShare: return "DuplicateShare";
    case StratumErrorCode::LowDifficultyShare: return "LowDifficultyShare";
    case StratumErrorCode::Unauthorized: return "Unauthorized";
    case StratumErrorCode::NotSubscribed: return "NotSubscribed";
  }
  return "Unknown";
}

// These texts are both written to the pool and matched by read_error, so changing one changes
// which error lines are understood.
std::string_view json_name(StratumErrorCode code) noexcept {
  switch (code) {
    case StratumErrorCode::Unknown: return "unknown";
    case StratumErrorCode::JobNotFound: return "job-not-found";
    case StratumErrorCode::DuplicateShare: return "duplicate-share";
    case StratumErrorCode::LowDifficultyShare: return "low-difficulty-share";
    case StratumErrorCode::Unauthorized: return "unauthorized";
    case StratumErrorCode::NotSubscribed: return "not-subscribed";
  }
  return "unknown";
}

// Passes on the error of the method's own reader. Both extranonce names lead to the same command,
// and authorize takes exactly two texts, login first.
Result<StratumCommand> deserialize_stratum_params(std::string_view method, const JsonNode& params) {
  if (method == "mining.set_extranonce" || method == "set_extranonce") {
    auto v = read_set_extranonce(params);
    if (!v) return std::move(v).error();
    return StratumCommand{StratumCommand::SetExtranonce{std::move(*v)}};
  }
  if (method == "mining.set_difficulty") {
    auto v = read_difficulty(params);
    if (!v) return std::move(v).error();
    return StratumCommand{StratumCommand::MiningSetDifficulty{*v}};
  }
  if (method == "mining.notify") {
    auto v = read_notify(params);
    if (!v) return std::move(v).error();
    return StratumCommand{StratumCommand::MiningNotify{std::move(*v)}};
  }
  if (method == "mining.subscribe") {
    auto v = read_subscribe(params);
    if (!v) return std::move(v).error();
    return StratumCommand{StratumCommand::Subscribe{std::move(*v)}};
  }
  if (method == "mining.authorize") {
    auto v = read_texts<2>(params);
    if (!v) return std::move(v).error();
    return StratumCommand{StratumCommand::Authorize{std::move((*v)[0]), std::move((*v)[1])}};
  }
  if (method == "mining.submit") {
    auto v = read_submit(params);
    if (!v) return std::move(v).error();
    return StratumCommand{StratumCommand::MiningSubmit{std::move(*v)}};
  }
  // Not reached through read_command, which has checked the name already; it answers direct
  // callers that pass another name.
  return Error(fmt::format("unknown variant `{}`", method));
}

Result<StratumLine> StratumLine::from_json(const JsonNode& root) {
  if (root.kind != Kind::Object) return invalid_type(root, "struct StratumLine");
  // The empty result only fills the variant for now; a payload replaces it before the line is
  // returned.
  StratumLine line{std::nullopt, StratumResult{}, std::nullopt};
  bool seen_id = false;
  bool seen_jsonrpc = false;
  // Holds pointers into `root`, so the members are not copied; they are used only during this
  // call.
  Members rest;
  for (const auto& member : root.members) {
    if (member.first == "id") {
      if (seen_id) return Error("duplicate field `id`");
      // Set before the value is looked at, so an id of null counts as seen and a second id is a
      // duplicate. Unlike a payload that does not fit, a bad id ends the whole read at once.
      seen_id = true;
      if (member.second.kind != Kind::Null) {
        auto id = read_u32(member.second);
        if (!id) return std::move(id).error();
        line.id = *id;
      }
    } else if (member.first == "jsonrpc") {
      if (seen_jsonrpc) return Error("duplicate field `jsonrpc`");
      seen_jsonrpc = true;
      if (member.second.kind != Kind::Null) {
        auto text = read_string(member.second);
        if (!text) return std::move(text).error();
        line.jsonrpc = std::move(*text);
      }
    } else {
      // Unknown members land here too. They do no harm to the read, because the payload readers
      // look up their members by key.
      rest.push_back(&member);
    }
  }
  // The first shape that fits wins. {"id":3,"result":true} fails as a command for want of a method
  // and is then read as a result. A known method with unsuitable params also falls through, and
  // without a result or an error member it ends in the general message below.
  if (auto c = read_command(rest); c) {
    line.payload = std::move(*c);
  } else if (auto r = read_result(rest); r) {
    line.payload = std::move(*r);
  } else if (auto e = read_error(rest); e) {
    line.payload = std::move(*e);
  } else {
    return no_variant("StratumLinePayload");
  }
  return line;
}

Result<StratumLine> StratumLine::deserialize(std::string_view text) {
  auto root = read_json(text);
  if (!root) return std::move(root).error();
  return from_json(*root);
}

std::string StratumLine::serialize() const {
  // An indent of -1 keeps the text on one line, as the line framing needs. With `replace`, bytes
  // that are not valid UTF-8 become the replacement character, where the default handler would
  // throw.
  return line_json(*this, false).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string StratumLine::serialize_for_log() const {
  return line_json(*this, true).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string debug_text(const StratumCommand& command) { return debug_command_content(command); }

std::string debug_text(const StratumResult& result) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, StratumResult::Plain>) {
          if (!v.value) return "Plain(None)";
          return *v.value ? "Plain(Some(true))" : "Plain(Some(false))";
        } else if constexpr (std::is_same_v<T, StratumResult::Eth>) {
          return fmt::format("Eth(({}, {}))", v.ok, debug_quote(v.text));
        } else if constexpr (std::is_same_v<T, StratumResult::Subscribe>) {
          std::string subs;
          for (const auto& [a, b] : v.subscriptions) {
            // Each entry starts with a bracket, so `subs` is empty only before the first one and
            // the comma goes between entries.
            if (!subs.empty()) subs += ", ";
            subs += fmt::format("({}, {})", debug_quote(a), debug_quote(b));
          }
          return fmt::format("Subscribe(([{}], {}, {}))", subs, debug_quote(v.extranonce), v.nonce_size);
        } else {
          return fmt::format("ShareResult {{ accepted: {}, block_hash: {} }}", v.accepted,
                             v.block_hash ? "Some(" + debug_quote(*v.block_hash) + ")" : std::string("None"));
        }
      },
      result.value);
}

std::string debug_text(const StratumError& error) {
  return fmt::format("StratumError({}, {}, {})", debug_name(error.code), debug_quote(error.message),
                     error.data ? "Some(" + error.data->debug_text() + ")" : std::string("None"));
}

std::string StratumLine::debug_text() const {
  std::string payload_text;
  if (const auto* c = std::get_if<StratumCommand>(&payload)) {
    // The namespace is spelled out because the member debug_text hides the free functions of that
    // name inside this method.
    payload_text = "StratumCommand(" + brenlow::debug_text(*c) + ")";
  } else if (const auto* r = std::get_if<StratumResult>(&payload)) {
    payload_text = "StratumResult { result: " + brenlow::debug_text(*r) + " }";
  } else {
    payload_text = "StratumError { error: " + brenlow::debug_text(std::get<StratumError>(payload)) + " }";
  }
  return fmt::format("StratumLine {{ id: {}, payload: {}, jsonrpc: {} }}",
                     id ? fmt::format("Some({})", *id) : std::string("None"), payload_text,
                     jsonrpc ? "Some(" + debug_quote(*jsonrpc) + ")" : std::string("None"));
}

std::string format_difficulty(float difficulty) {
  // Handled first because fmt would write "nan" in lower case.
  if (std::isnan(difficulty)) return "NaN";
  std::string s = fmt::format("{}", difficulty);
  const auto e = s.find('e');
  // Most of the work below is for the exponent form only. Plain decimals are returned as they are,
  // and so are "inf" and "-inf", which contain no 'e'.
  if (e == std::string::npos || !std::isfinite(difficulty)) return s;
  // Spell out the exponent form with the same digits.
  std::string sign;
  std::string mantissa = s.substr(0, e);
  // Reads the signed number after the 'e'; atoi copes with a plus sign and leading zeros, so "+20"
  // gives 20 and "-07" gives -7.
  const int exponent = std::atoi(s.c_str() + e + 1);
  if (!mantissa.empty() && mantissa[0] == '-') {
    // The sign is set aside so that padding zeros go between it and the digits: "-1e-07" becomes
    // "-0.0000001".
    sign = "-";
    mantissa.erase(0, 1);
  }
  const auto dot = mantissa.find('.');
  std::string digits = mantissa;
  // `point` is the number of digits in front of the decimal point. Without a dot that is the whole
  // mantissa; with one it is the position of the dot. Adding the exponent then moves the point.
  int point = static_cast<int>(mantissa.size());
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    point = static_cast<int>(dot);
  }
  point += exponent;
  // "1.5e-07" has digits "15" and point 1 - 7 = -6, so six zeros follow the "0." and the result is
  // "0.00000015".
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  // `point` is positive from here on, so the cast is exact. "1.5e+20" has point 21 and two digits,
  // so 19 zeros are appended.
  if (static_cast<std::size_t>(point) >= digits.size()) {
    return sign + digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  }
  // Here the point falls among the digits: "1.234567e+03" would have point 4 and give "1234.567".
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

// Uses the form with two texts, login before agent. With jsonrpc left unset, the written line has
// no such member.
StratumLine make_subscribe_line(std::uint32_t id, std::string login, std::string agent) {
  return StratumLine{id,
                     StratumCommand{StratumCommand::Subscribe{MiningSubscribeOptions{std::move(login), std::move(agent)}}},
                     std::nullopt};
}

StratumLine make_authorize_line(std::uint32_t id, std::string login, std::string password) {
  return StratumLine{id, StratumCommand{StratumCommand::Authorize{std::move(login), std::move(password)}}, std::nullopt};
}

// Uses the form with three texts, in the order login, job id, nonce. The nonce is sent exactly as
// the caller spelled it.
StratumLine make_submit_line(std::uint32_t id, std::string login, std::string job_id, std::string nonce) {
  return StratumLine{
      id,
      StratumCommand{StratumCommand::MiningSubmit{MiningSubmitShort{std::move(login), std::move(job_id), std::move(nonce)}}},
      std::nullopt};
}

}  // namespace brenlow
