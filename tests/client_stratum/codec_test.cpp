// The line codec: splitting, the protocol's own decoding rules, and encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/stratum/stratum_codec.h"
#include "client_stratum/stratum_test_support.h"

namespace brenlow {
namespace {

// The prefix keeps a refused line apart from a decoded one, so a table entry states both the
// outcome and the exact text.
std::string shown(const StratumDecodeResult& r) {
  return r.ok() ? r->debug_text() : "ERR " + r.error().message();
}

// Everything the codec yields for `input`: complete lines first, then what the end of
// input adds.
std::vector<std::string> decode_all(std::string input) {
  // One codec reads the whole input, as on a connection. Both calls take what they decode out of
  // the front of `input` and return nothing when no line is left, which ends the loops.
  StratumCodec codec;
  std::vector<std::string> out;
  while (auto r = codec.decode(input)) out.push_back(shown(*r));
  // The marker shows which call yielded a line: a line without its newline has to appear after it,
  // because decode alone must not take it.
  out.push_back("-- eof");
  while (auto r = codec.decode_eof(input)) out.push_back(shown(*r));
  return out;
}

// Builds the debug text of a decoded line. The jsonrpc part is fixed, as no input in the table has
// that member.
std::string line(std::string id, std::string payload) {
  return "StratumLine { id: " + id + ", payload: " + payload + ", jsonrpc: None }";
}

struct CodecCase {
  std::string input;
  std::vector<std::string> expected;  // an entry ending in "*" matches as a prefix
};

// The first cases are about line ends. "\r\n" and "\r\r\n" both end a line, while a "\r" in the
// middle stays in the text and breaks the JSON. Empty and blank lines are not skipped: each gives
// a parse error. A line with invalid UTF-8 is refused alone, and the next one decodes. A lone "\r"
// left at the end of input yields nothing.
TEST(StratumCodec, DecodesLines) {
  const std::string ok_true = line("None", "StratumResult { result: Plain(Some(true)) }");
  // The codec ends this message with the line as it was received, so the cases append their own
  // input. An error given as an object and an unknown method both end up here.
  const std::string parse_fail = "ERR JSON parse error: Failed to parse StratumLine: data did not match any variant "
                                 "of untagged enum StratumLinePayload. Raw JSON: ";
  // Numbers are treated differently by kind of line. An error code keeps its low 8 bits, so 277
  // counts as 21 (277 - 256), while -1, 21.0 and "21" become Unknown. The id 4294967301 is 2^32 +
  // 5: error and notify lines cut it to 5, but a result line is refused. An error array needs two
  // entries, otherwise the result beside it is used, and a valid one wins over a method. The
  // header hash is checked in a notify with three params; with two, [1,2,3] passes as generic.
  const CodecCase cases[] = {
      {"{\"result\":true}\r\n{\"result\":true}\n", {ok_true, ok_true, "-- eof"}},
      {"{\"result\":true}\r\r\n", {ok_true, "-- eof"}},
      {"{\"result\":true}\rx\n", {"ERR JSON parse error: *", "-- eof"}},
      {"\n\r\n   \n", {"ERR JSON parse error: *", "ERR JSON parse error: *", "ERR JSON parse error: *", "-- eof"}},
      {"{\"result\":true} 1\n", {"ERR JSON parse error: *", "-- eof"}},
      {"{\"result\":\"\xff\"}\n{\"result\":true}\n", {"ERR Line split error", ok_true, "-- eof"}},
      {"{\"result\":true}", {"-- eof", ok_true}},
      {"{\"result\":true}\r", {"-- eof", ok_true}},
      {"{\"result\":true}\n\r", {ok_true, "-- eof"}},
      {"\xc3", {"-- eof", "ERR Line split error"}},
      // Error replies by the codec's own rules.
      {"{\"id\":1,\"error\":[21,\"stale\"]}\n",
       {line("Some(1)", "StratumError { error: StratumError(JobNotFound, \"stale\", None) }"), "-- eof"}},
      {"{\"id\":1,\"error\":[23,\"low\",null,5]}\n",
       {line("Some(1)", "StratumError { error: StratumError(LowDifficultyShare, \"low\", Some(Null)) }"), "-- eof"}},
      {"{\"id\":1,\"error\":[277,\"m\"]}\n", {line("Some(1)", "StratumError { error: StratumError(JobNotFound, \"m\", None) }"), "-- eof"}},
      {"{\"id\":1,\"error\":[-1,\"m\"]}\n{\"id\":1,\"error\":[21.0,\"m\"]}\n{\"id\":1,\"error\":[\"21\",\"m\"]}\n",
       {line("Some(1)", "StratumError { error: StratumError(Unknown, \"m\", None) }"),
        line("Some(1)", "StratumError { error: StratumError(Unknown, \"m\", None) }"),
        line("Some(1)", "StratumError { error: StratumError(Unknown, \"m\", None) }"), "-- eof"}},
      {"{\"id\":1,\"error\":[22,5]}\n",
       {line("Some(1)", "StratumError { error: StratumError(DuplicateShare, \"Unknown error\", None) }"), "-- eof"}},
      {"{\"id\":4294967301,\"error\":[24,\"no\"]}\n",
       {line("Some(5)", "StratumError { error: StratumError(Unauthorized, \"no\", None) }"), "-- eof"}},
      {"{\"id\":2,\"method\":\"mining.notify\",\"params\":[\"j\",\"h\"],\"error\":[25,\"ns\"]}\n",
       {line("Some(2)", "StratumError { error: StratumError(NotSubscribed, \"ns\", None) }"), "-- eof"}},
      {"{\"id\":1,\"error\":[21],\"result\":true}\n", {line("Some(1)", "StratumResult { result: Plain(Some(true)) }"), "-- eof"}},
      {"{\"id\":1,\"error\":{\"code\":21}}\n", {parse_fail + "{\"id\":1,\"error\":{\"code\":21}}", "-- eof"}},
      {"{\"id\":4294967301,\"result\":true}\n", {"ERR JSON parse error: Failed to parse StratumLine: invalid value: integer "
                                                 "`4294967301`, expected u32. Raw JSON: {\"id\":4294967301,\"result\":true}",
                                                 "-- eof"}},
      // Job header hash checks.
      {"{\"method\":\"mining.notify\",\"params\":[\"j\",[1,2,3],5]}\n",
       {"ERR Invalid header_hash: Expected array of 4 u64 values, got Array [Number(1), Number(2), Number(3)]", "-- eof"}},
      {"{\"method\":\"mining.notify\",\"params\":[\"j\",[1,2,3,-4],5]}\n",
       {"ERR Invalid header_hash: Expected array of 4 u64 values, got Array [Number(1), Number(2), Number(3), Number(-4)]",
        "-- eof"}},
      {"{\"method\":\"mining.notify\",\"params\":[\"j\",[1,2,3,4.5],5]}\n",
       {"ERR Invalid header_hash: Expected array of 4 u64 values, got Array [Number(1), Number(2), Number(3), Number(4.5)]",
        "-- eof"}},
      {"{\"method\":\"mining.notify\",\"params\":[\"j\",[1,2,3,4],5]}\n",
       {line("None", "StratumCommand(MiningNotify(MiningNotifyShort((\"j\", [1, 2, 3, 4], 5))))"), "-- eof"}},
      {"{\"method\":\"mining.notify\",\"params\":[\"j\",[1,2,3]]}\n",
       {line("None", "StratumCommand(MiningNotify(MiningNotifyGeneric(Array [String(\"j\"), Array [Number(1), Number(2), "
                     "Number(3)]])))"),
        "-- eof"}},
      {"{\"id\":\"7\",\"method\":\"mining.notify\",\"params\":[\"j\",\"h\"]}\n",
       {line("None", "StratumCommand(MiningNotify(MiningNotifyGeneric(Array [String(\"j\"), String(\"h\")])))"), "-- eof"}},
      {"{\"id\":4294967301,\"method\":\"mining.notify\",\"params\":[\"j\",\"h\"]}\n",
       {line("Some(5)", "StratumCommand(MiningNotify(MiningNotifyGeneric(Array [String(\"j\"), String(\"h\")])))"), "-- eof"}},
      {"{\"id\":3,\"method\":\"mining.notify\"}\n", {line("Some(3)", "StratumCommand(MiningNotify(MiningNotifyGeneric(Null)))"), "-- eof"}},
      {"{\"method\":\"mining.foo\",\"params\":[]}\n", {parse_fail + "{\"method\":\"mining.foo\",\"params\":[]}", "-- eof"}},
      {"{\"method\":\"mining.set_extranonce\",\"params\":[\"ab\"]}\n",
       {parse_fail + "{\"method\":\"mining.set_extranonce\",\"params\":[\"ab\"]}", "-- eof"}},
  };
  for (const auto& c : cases) {
    const auto got = decode_all(c.input);
    // The sizes have to agree before the loop goes through both lists by the same index.
    ASSERT_EQ(got.size(), c.expected.size()) << c.input << "\n" << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string& want = c.expected[i];
      if (!want.empty() && want.back() == '*') {
        // Parse errors that quote the JSON library's own wording are compared up to the '*' alone,
        // so the table does not depend on that wording.
        EXPECT_EQ(got[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << c.input << " -> " << got[i];
      } else {
        EXPECT_EQ(got[i], want) << c.input;
      }
    }
  }
}

TEST(StratumCodec, LinesArriveInPieces) {
  StratumCodec codec;
  std::string buffer = "{\"resu";
  EXPECT_FALSE(codec.decode(buffer).has_value());
  buffer += "lt\":true}";
  // The JSON is complete at this point, but a line ends with its newline, so decode still waits
  // and has to leave the buffer as it is.
  EXPECT_FALSE(codec.decode(buffer).has_value());
  buffer += "\n{\"id\"";
  auto r = codec.decode(buffer);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok());
  // Decoding removes the line and its newline and nothing more: the start of the next line stays
  // for the bytes that follow.
  EXPECT_EQ(buffer, "{\"id\"");
}

TEST(StratumCodec, RefusesAnOverlongLine) {
  StratumCodec codec;
  // The buffer has no newline at all. One byte over the bound is enough for a refusal, so a peer
  // that never ends its line cannot make the buffer grow on.
  std::string buffer(kMaxStratumLineLength, 'a');
  EXPECT_FALSE(codec.decode(buffer).has_value());  // at the bound: still waiting
  buffer += 'a';
  auto r = codec.decode(buffer);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().kind, StratumCodecError::Kind::LineTooLong);
  // The refused bytes are dropped, which lets the same codec go on with the input below.
  EXPECT_TRUE(buffer.empty());
  // A complete line over the bound that arrives at once is refused the same way.
  std::string whole = std::string(kMaxStratumLineLength + 1, ' ') + "\n{\"result\":true}\n";
  auto first = codec.decode(whole);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error().kind, StratumCodecError::Kind::LineTooLong);
  // The refusal took away the long line alone, so the line behind it in the same buffer still
  // decodes.
  auto second = codec.decode(whole);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->ok());

  // A line right at the bound is taken whether its "\r" and "\n" arrive apart or not at all.
  const std::string at_bound = std::string(kMaxStratumLineLength - 15, ' ') + "{\"result\":true}";
  // The JSON text is 15 characters long, so with the spaces before it the line has exactly the
  // greatest length. The "\r" makes the buffer one byte longer, which must not count yet, as it
  // may be the first half of the line end.
  std::string pieces = at_bound + "\r";
  EXPECT_FALSE(codec.decode(pieces).has_value());
  pieces += "\n";
  auto split_end = codec.decode(pieces);
  ASSERT_TRUE(split_end.has_value());
  EXPECT_TRUE(split_end->ok()) << split_end->error().message();
  // At the end of input the "\r" is taken off as well before the length is judged.
  std::string last = at_bound + "\r";
  auto at_eof = codec.decode_eof(last);
  ASSERT_TRUE(at_eof.has_value());
  EXPECT_TRUE(at_eof->ok()) << at_eof->error().message();
  // Any other character in that place belongs to the line and puts it over the bound by one.
  std::string over = at_bound + "x";
  auto refused = codec.decode_eof(over);
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().kind, StratumCodecError::Kind::LineTooLong);
}

TEST(StratumCodec, ErrorTexts) {
  // The message is the plain text, while the debug text names the kind and quotes its content with
  // the inner quotes escaped. Kinds without a content of their own give fixed texts.
  const std::pair<StratumCodecError, std::pair<const char*, const char*>> cases[] = {
      {StratumCodecError::json_parse("x \"y\""), {"JSON parse error: x \"y\"", "JsonParseError(\"x \\\"y\\\"\")"}},
      {StratumCodecError::io(), {"IO error", "Io(())"}},
      {StratumCodecError::line_split(), {"Line split error", "LineSplitError"}},
      {StratumCodecError::invalid_header_hash("t"), {"Invalid header_hash: t", "InvalidHeaderHash(\"t\")"}},
      {StratumCodecError{StratumCodecError::Kind::JsonEncodeError, {}}, {"JSON encode error", "JsonEncodeError"}},
      {StratumCodecError{StratumCodecError::Kind::LineEncodeError, {}}, {"Line encode error", "LineEncodeError"}},
  };
  for (const auto& [e, texts] : cases) {
    EXPECT_EQ(e.message(), texts.first);
    EXPECT_EQ(e.debug_text(), texts.second);
  }
}

TEST(StratumCodec, EncodesOneLineEachAndMasksThePasswordInTheRecord) {
  // The capture is shared between tests, so the mark limits the searches below to what this test's
  // encoding records.
  auto& logs = testing::LogCapture::instance();
  const auto mark = logs.mark();
  StratumCodec codec;
  std::string out;
  codec.encode(make_subscribe_line(0, "quarn:q.w", "brenlow-miner/3.0.0"), out);
  EXPECT_EQ(out, "{\"id\":0,\"method\":\"mining.subscribe\",\"params\":[\"quarn:q.w\",\"brenlow-miner/3.0.0\"]}\n");
  codec.encode(make_authorize_line(1, "quarn:q.w", "s3cret-pw"), out);
  // Encoding appends to the buffer and keeps what is there, so the second line is looked for
  // behind the first newline.
  EXPECT_EQ(out.substr(out.find('\n') + 1),
            "{\"id\":1,\"method\":\"mining.authorize\",\"params\":[\"quarn:q.w\",\"s3cret-pw\"]}\n");
  const std::string records = logs.since(mark);
  EXPECT_NE(records.find("Encoding StratumLine: {\"id\":1,\"method\":\"mining.authorize\""), std::string::npos) << records;
  // The password is in the bytes for the pool, as checked above, but must not be in the record of
  // the same line.
  EXPECT_EQ(records.find("s3cret-pw"), std::string::npos) << records;
}

TEST(StratumCodec, EndOfInputRecordsSayEof) {
  auto& logs = testing::LogCapture::instance();
  const auto mark = logs.mark();
  StratumCodec codec;
  // The line has no newline, so it is decoded by the end-of-input call, and its two records carry
  // the "(EOF)" mark.
  std::string buffer = "{\"id\":9,\"result\":false}";
  ASSERT_TRUE(codec.decode_eof(buffer).has_value());
  const std::string records = logs.since(mark);
  EXPECT_NE(records.find("Attempting to parse StratumLine (EOF): {\"id\":9,\"result\":false}"), std::string::npos);
  EXPECT_NE(records.find("Successfully parsed StratumLine (EOF): StratumLine { id: Some(9)"), std::string::npos);
}

}  // namespace
}  // namespace brenlow
