// Typed reading, writing and debug texts of pool lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "client/stratum/stratum_messages.h"

namespace brenlow {
namespace {

// Folds a read into one string so that a single table can hold both successes and failures. A line
// that reads gives text starting with "StratumLine", so the "ERR " prefix cannot be mistaken for a
// successful read.
std::string line_debug(std::string_view text) {
  auto line = StratumLine::deserialize(text);
  if (!line) return "ERR " + line.error().message;
  return line->debug_text();
}

// Builds the expected text around a payload, with an absent id unless the caller passes one such
// as "Some(7)". It fixes jsonrpc to None, so the row that carries "2.0" has to spell out its whole
// text.
std::string wrap(std::string payload, std::string id = "None") {
  return "StratumLine { id: " + id + ", payload: " + payload + ", jsonrpc: None }";
}

struct ReadCase {
  const char* json;
  std::string expected;  // debug text, or "ERR " and the error text
};

// Each row goes through line_debug and is compared as exact text, so a change of variant, number
// form or error wording shows up here. Difficulty is held as a float: 1e39 lies past the float
// maximum of about 3.4e38 and reads as inf instead of failing. Ids are range-checked instead:
// 4294967295 is the largest that fits, and 4294967296 is refused.
TEST(StratumMessages, ReadsEveryShape) {
  // One text stands for every payload that fits no variant, whether a member is missing, doubled
  // or of the wrong type. Faults in id and jsonrpc keep their own messages, which is why those
  // rows do not use it.
  const std::string payload_err = "ERR data did not match any variant of untagged enum StratumLinePayload";
  // Some rows fix which variant wins. With a result present, the unknown method mining.foo falls
  // through to the result, while a valid mining.notify is taken as the command. Notify params keep
  // the typed forms where they fit: ["j","abc"] is Simple, but ["j","t",5] fits no typed form and
  // is kept as Generic. Subscribe and submit have no such fallback, so three subscribe strings or
  // four submit strings fail. A repeated method or result is an error, yet inside Generic params
  // the last "b" wins and keys come out sorted.
  const ReadCase cases[] = {
      {R"({"id":7,"result":true})", wrap("StratumResult { result: Plain(Some(true)) }", "Some(7)")},
      {R"({"id":null,"result":null})", wrap("StratumResult { result: Plain(None) }")},
      {R"({"result":[true,"x"]})", wrap(R"(StratumResult { result: Eth((true, "x")) })")},
      {R"({"id":1,"result":[[],"ab12",4]})", wrap(R"(StratumResult { result: Subscribe(([], "ab12", 4)) })", "Some(1)")},
      {R"({"id":1,"result":[[["mining.notify","ab"],["x","y"]],"ab12",4]})",
       wrap(R"(StratumResult { result: Subscribe(([("mining.notify", "ab"), ("x", "y")], "ab12", 4)) })", "Some(1)")},
      {R"({"id":3,"result":{"accepted":false}})",
       wrap("StratumResult { result: ShareResult { accepted: false, block_hash: None } }", "Some(3)")},
      {R"({"id":3,"result":{"x":[1],"block_hash":"bh","accepted":true}})",
       wrap(R"(StratumResult { result: ShareResult { accepted: true, block_hash: Some("bh") } })", "Some(3)")},
      {R"({"result":{"accepted":true,"block_hash":null}})",
       wrap("StratumResult { result: ShareResult { accepted: true, block_hash: None } }")},
      {R"({"result":{"block_hash":"x"}})", payload_err},
      {R"({"result":{"accepted":true,"accepted":false}})", payload_err},
      {R"({"result":[true]})", payload_err},
      {R"({"result":1})", payload_err},
      {R"({"id":1,"result":true,"error":null})", wrap("StratumResult { result: Plain(Some(true)) }", "Some(1)")},
      {R"({"id":1,"result":true,"error":{"code":1}})", wrap("StratumResult { result: Plain(Some(true)) }", "Some(1)")},
      {R"({"result":true,"result":false})", payload_err},
      // Commands.
      {R"({"method":"mining.set_difficulty","params":[1024]})", wrap("StratumCommand(MiningSetDifficulty((1024.0,)))")},
      {R"({"params":[0.5],"method":"mining.set_difficulty"})", wrap("StratumCommand(MiningSetDifficulty((0.5,)))")},
      {R"({"method":"mining.set_difficulty","params":[1e39]})", wrap("StratumCommand(MiningSetDifficulty((inf,)))")},
      {R"({"method":"mining.set_difficulty","params":[-1e39]})", wrap("StratumCommand(MiningSetDifficulty((-inf,)))")},
      {R"({"method":"mining.set_difficulty","params":1})", payload_err},
      {R"({"method":"mining.set_difficulty","params":["1"]})", payload_err},
      {R"({"method":"mining.set_difficulty","params":[]})", payload_err},
      {R"({"method":"mining.set_difficulty","params":[1,2]})", payload_err},
      {R"({"method":"set_extranonce","params":["ab",2]})",
       wrap(R"(StratumCommand(SetExtranonce(SetExtranoncePlain(("ab", 2)))))")},
      {R"({"method":"mining.set_extranonce","params":"ab"})",
       wrap(R"(StratumCommand(SetExtranonce(SetExtranoncePlainEth("ab"))))")},
      {R"({"method":"mining.set_extranonce","params":["ab"]})", payload_err},
      {R"({"method":"mining.notify","params":["j",[1,2,3,18446744073709551615],5]})",
       wrap(R"(StratumCommand(MiningNotify(MiningNotifyShort(("j", [1, 2, 3, 18446744073709551615], 5)))))")},
      {R"({"method":"mining.notify","params":["j","abc"]})",
       wrap(R"(StratumCommand(MiningNotify(MiningNotifySimple(("j", "abc")))))")},
      {R"({"method":"mining.notify","params":["j","t",5]})",
       wrap(R"(StratumCommand(MiningNotify(MiningNotifyGeneric(Array [String("j"), String("t"), Number(5)]))))")},
      {R"({"method":"mining.notify","params":null})", wrap("StratumCommand(MiningNotify(MiningNotifyGeneric(Null)))")},
      {R"({"method":"mining.notify","params":{"b":1.5,"a":[true],"b":-2}})",
       wrap(R"(StratumCommand(MiningNotify(MiningNotifyGeneric(Object {"a": Array [Bool(true)], "b": Number(-2)}))))")},
      {R"({"method":"mining.notify"})", payload_err},
      {R"({"method":"mining.subscribe","params":["a"]})",
       wrap(R"(StratumCommand(Subscribe(MiningSubscribeDefault(("a",)))))")},
      {R"({"method":"mining.subscribe","params":["a","b"]})",
       wrap(R"(StratumCommand(Subscribe(MiningSubscribeOptions(("a", "b")))))")},
      {R"({"method":"mining.subscribe","params":["a","b","c"]})", payload_err},
      {R"({"method":"mining.authorize","params":["l","p"]})", wrap(R"(StratumCommand(Authorize(("l", "p"))))")},
      {R"({"method":"mining.submit","params":["a","b","c"]})",
       wrap(R"(StratumCommand(MiningSubmit(MiningSubmitShort(("a", "b", "c")))))")},
      {R"({"method":"mining.submit","params":["a","b","c","d"]})", payload_err},
      {R"({"method":"mining.submit","params":["a","b","c","d","e"]})",
       wrap(R"(StratumCommand(MiningSubmit(MiningSubmitLong(("a", "b", "c", "d", "e")))))")},
      {R"({"method":"mining.foo","params":[]})", payload_err},
      {R"({"method":"mining.notify","method":"mining.notify","params":["j","h"]})", payload_err},
      {R"({"id":1,"method":"mining.foo","params":[],"result":true})",
       wrap("StratumResult { result: Plain(Some(true)) }", "Some(1)")},
      {R"({"id":1,"method":"mining.notify","params":["j","h"],"result":true})",
       wrap(R"(StratumCommand(MiningNotify(MiningNotifySimple(("j", "h")))))", "Some(1)")},
      {R"({"id":1,"error":["job-not-found","stale",null]})",
       wrap(R"(StratumError { error: StratumError(JobNotFound, "stale", None) })", "Some(1)")},
      {R"({"error":["unauthorized","no",{"k":"v"}]})",
       wrap(R"(StratumError { error: StratumError(Unauthorized, "no", Some(Object {"k": String("v")})) })")},
      {R"({"error":[21,"stale",null]})", payload_err},
      // The line's own members.
      {R"({"id":4294967295,"result":true})", wrap("StratumResult { result: Plain(Some(true)) }", "Some(4294967295)")},
      {R"({"id":4294967296,"result":true})", "ERR invalid value: integer `4294967296`, expected u32"},
      {R"({"id":-1,"result":true})", "ERR invalid value: integer `-1`, expected u32"},
      {R"({"id":7.0,"result":true})", "ERR invalid type: floating point `7.0`, expected u32"},
      {R"({"id":"7","result":true})", "ERR invalid type: string \"7\", expected u32"},
      {R"({"id":1,"id":2,"result":true})", "ERR duplicate field `id`"},
      {R"({"jsonrpc":"2.0","result":true})",
       "StratumLine { id: None, payload: StratumResult { result: Plain(Some(true)) }, jsonrpc: Some(\"2.0\") }"},
      {R"({"jsonrpc":2,"result":true})", "ERR invalid type: integer `2`, expected a string"},
      {R"([1])", "ERR invalid type: sequence, expected struct StratumLine"},
      {R"({})", payload_err},
      {R"({"result":true} x)", "ERR syntax error while parsing value - invalid literal; last read: '\"result\":true} x'; expected end of input at line 1 column 17"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed input
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(line_debug(c.json), c.expected) << c.json;
}

// Pins the deepest nesting that still reads. The outer object counts as one level, so a line of
// depth 127 passes and one of depth 128 is refused.
TEST(StratumMessages, NestingDepthIsLimited) {
  // Makes a line nested to the given depth: one level from the object and depth - 1 from arrays.
  // Depth 1 leaves no brackets, so null takes their place to keep the JSON valid. The depth must
  // be at least 1, since depth - 1 is cast to an unsigned size and a negative value would become a
  // huge length.
  auto nested = [](int depth) {
    std::string inner = std::string(static_cast<std::size_t>(depth - 1), '[') + std::string(static_cast<std::size_t>(depth - 1), ']');
    return R"({"method":"mining.notify","params":)" + (inner.empty() ? std::string("null") : inner) + "}";
  };
  // A search with rfind from position 0 can match only at the very start, so this asks whether the
  // text begins with "StratumLine", meaning the line was read.
  EXPECT_NE(line_debug(nested(127)).rfind("StratumLine", 0), std::string::npos);
  // The column is that of the bracket that goes too deep: 35 characters come before the first
  // bracket, and the 127th bracket is at 35 + 127 = 162.
  EXPECT_EQ(line_debug(nested(128)), "ERR recursion limit exceeded at line 1 column 162");
}

// Compares the written bytes exactly, then reads them back, so the writer and the reader are held
// to the same format.
TEST(StratumMessages, WritesCompactJsonInMemberOrder) {
  // An absent id is written as null, whereas an absent jsonrpc is left out altogether.
  // Difficulties are written from the float's own short form, so 0.1f gives 0.1 and not the longer
  // digits of its double value, a whole number keeps its ".0", and infinity becomes null because
  // JSON has no such number. In the last row the quote, backslash and control characters are
  // escaped, while the UTF-8 letter and the slash pass through unchanged.
  const std::pair<StratumLine, std::string> cases[] = {
      {make_subscribe_line(0, "quarn:q.w1", "brenlow-miner/3.0.0"),
       R"({"id":0,"method":"mining.subscribe","params":["quarn:q.w1","brenlow-miner/3.0.0"]})"},
      {make_authorize_line(1, "quarn:q.w1", "pw"), R"({"id":1,"method":"mining.authorize","params":["quarn:q.w1","pw"]})"},
      {make_submit_line(2, "quarn:qexample.w1", "12ab", "000000000000ab12"),
       R"({"id":2,"method":"mining.submit","params":["quarn:qexample.w1","12ab","000000000000ab12"]})"},
      {StratumLine{std::nullopt, StratumResult{StratumResult::Plain{true}}, "2.0"}, R"({"id":null,"result":true,"jsonrpc":"2.0"})"},
      {StratumLine{5, StratumResult{StratumResult::Plain{}}, std::nullopt}, R"({"id":5,"result":null})"},
      {StratumLine{5, StratumResult{StratumResult::ShareResult{true, std::nullopt}}, std::nullopt},
       R"({"id":5,"result":{"accepted":true,"block_hash":null}})"},
      {StratumLine{5, StratumResult{StratumResult::Subscribe{{{"a", "b"}}, "ab", 4}}, std::nullopt},
       R"({"id":5,"result":[[["a","b"]],"ab",4]})"},
      {StratumLine{5, StratumError{StratumErrorCode::LowDifficultyShare, "low", std::nullopt}, std::nullopt},
       R"({"id":5,"error":["low-difficulty-share","low",null]})"},
      {StratumLine{1, StratumCommand{StratumCommand::SetExtranonce{SetExtranoncePlainEth{"ab"}}}, std::nullopt},
       R"({"id":1,"method":"mining.set_extranonce","params":"ab"})"},
      {StratumLine{1, StratumCommand{StratumCommand::Subscribe{MiningSubscribeDefault{"agent"}}}, std::nullopt},
       R"({"id":1,"method":"mining.subscribe","params":["agent"]})"},
      {StratumLine{1, StratumCommand{StratumCommand::MiningSetDifficulty{0.1f}}, std::nullopt},
       R"({"id":1,"method":"mining.set_difficulty","params":[0.1]})"},
      {StratumLine{1, StratumCommand{StratumCommand::MiningSetDifficulty{1024.0f}}, std::nullopt},
       R"({"id":1,"method":"mining.set_difficulty","params":[1024.0]})"},
      {StratumLine{1, StratumCommand{StratumCommand::MiningSetDifficulty{std::numeric_limits<float>::infinity()}}, std::nullopt},
       R"({"id":1,"method":"mining.set_difficulty","params":[null]})"},
      {make_submit_line(3, "q\"\\\n\x01", "\xc3\xa9", "/"), R"({"id":3,"method":"mining.submit","params":["q\"\\\n\u0001","é","/"]})"},
  };
  for (const auto& [line, json] : cases) {
    EXPECT_EQ(line.serialize(), json);
    // Only the infinity row contains "[null]"; the error row ends in ",null]" and so still goes
    // through the read back.
    if (json.find("[null]") != std::string::npos) continue;  // a non-finite difficulty does not read back
    auto back = StratumLine::deserialize(json);
    // Must stop the test on failure, because the comparison below dereferences the result.
    ASSERT_TRUE(back.ok()) << json;
    // Difficulty lines only have to read back; the other lines must also compare equal. The order
    // of the two checks matters: std::get throws if the payload is not a command, so the first
    // test has to short-circuit the second.
    if (!std::holds_alternative<StratumCommand>(line.payload) ||
        !std::holds_alternative<StratumCommand::MiningSetDifficulty>(std::get<StratumCommand>(line.payload).value)) {
      EXPECT_EQ(*back, line) << json;
    }
  }
}

// The log form replaces only the second authorize parameter and keeps the login readable. Other
// lines must not be altered, which the submit line shows by comparing its log form with its wire
// form.
TEST(StratumMessages, LogFormOfAuthorizeMasksThePassword) {
  const StratumLine line = make_authorize_line(1, "quarn:q.w1", "s3cret");
  EXPECT_EQ(line.serialize_for_log(), R"({"id":1,"method":"mining.authorize","params":["quarn:q.w1","***"]})");
  const StratumLine submit = make_submit_line(2, "l", "j", "n");
  EXPECT_EQ(submit.serialize_for_log(), submit.serialize());
}

TEST(StratumMessages, DifficultyTextHasNoExponent) {
  // The digits are the shortest that identify the float, padded with zeros instead of an exponent.
  // The float nearest 1e20 is really 100000002004087734272, yet the text is a 1 and twenty zeros.
  // Whole values have no ".0" here, unlike in the JSON that serialize writes.
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1"}, {0.5f, "0.5"}, {4096.0f, "4096"}, {1e9f, "1000000000"}, {2e9f, "2000000000"},
      {0.1f, "0.1"}, {1e-7f, "0.0000001"}, {-1.0f, "-1"}, {0.0f, "0"}, {1e20f, "100000000000000000000"},
      {std::numeric_limits<float>::infinity(), "inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_difficulty(value), text) << value;
}

TEST(StratumMessages, ErrorCodesFromNumbers) {
  // Numbers 21 to 25 have codes of their own, and their neighbours 20 and 26 give Unknown. The
  // number counts by its low byte: 277 is 256 + 21, so it gives the same code as 21.
  const std::pair<std::uint64_t, StratumErrorCode> cases[] = {
      {20, StratumErrorCode::Unknown},       {21, StratumErrorCode::JobNotFound},
      {22, StratumErrorCode::DuplicateShare}, {23, StratumErrorCode::LowDifficultyShare},
      {24, StratumErrorCode::Unauthorized},  {25, StratumErrorCode::NotSubscribed},
      {26, StratumErrorCode::Unknown},       {277, StratumErrorCode::JobNotFound},
      {0, StratumErrorCode::Unknown},
  };
  for (const auto& [number, code] : cases) EXPECT_EQ(stratum_error_code_from_number(number), code) << number;
}

}  // namespace
}  // namespace brenlow
