// Texts a pool or a node chose reach debug.log cut: no line carries more of them than the
// bound, however long they are or however much their characters grow when escaped.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/miner_process.h"
#include "common/log_text.h"
#include "common/wait.h"
#include "peers/node_server.h"
#include "peers/stratum_pool.h"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using protowire::QuarndMessage;

// Room for a record's own words around its peer text: time, level, thread, target, marker.
constexpr std::size_t kRecordWords = 300;
constexpr std::string_view kCutEnd = " more bytes left out]";
using testing::kEventLimit;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t from = 0; from < text.size();) {
    const auto end = text.find('\n', from);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

std::optional<std::string> wait_for_line(const testing::Miner& miner, const std::string& needle) {
  for (auto until = std::chrono::steady_clock::now() + kEventLimit; std::chrono::steady_clock::now() < until;) {
    for (auto& line : lines_of(miner.log())) {
      if (line.find(needle) != std::string::npos) return line;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Each record named comes cut; no line of debug.log is longer than the bound and the words.
void expect_cut(const testing::Miner& miner, const std::vector<std::string>& records) {
  for (const auto& record : records) {
    SCOPED_TRACE(record);
    const auto line = wait_for_line(miner, record);
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(kCutEnd), std::string::npos) << line->substr(0, 300);
    EXPECT_LE(line->size(), kLoggedTextLimit + kRecordWords) << line->substr(0, 300);
  }
  for (const auto& line : lines_of(miner.log())) {
    EXPECT_LE(line.size(), kLoggedTextLimit + kRecordWords) << line.substr(0, 300);
  }
}

// Reads a connection's login, skipping shares still queued from the one before.
void login(testing::StratumPool& pool) {
  auto line = pool.next_line();
  while (line && line->find("\"mining.subscribe\"") == std::string::npos) line = pool.next_line();
  ASSERT_TRUE(line);
  ASSERT_TRUE(pool.next_line());  // mining.authorize
}

std::string next_share_id(testing::StratumPool& pool) {
  for (auto line = pool.next_line(); line; line = pool.next_line()) {
    if (line->find("\"mining.submit\"") == std::string::npos) continue;
    const auto from = line->find("\"id\":") + 5;
    return line->substr(from, line->find(',', from) - from);
  }
  return "";
}

TEST(PeerTextsInTheLog, PoolTextsAreCut) {
  testing::TempDir dir;
  testing::StratumPool pool;
  testing::Miner miner(BRENLOW_MINER_EXE,
                       {"-a", "quarn:texts", "--stratum-server", "127.0.0.1", "--stratum-port",
                        std::to_string(pool.port()), "--stratum-worker", "w", "-t", "1", "--debug"},
                       dir.path);
  // DEL is one byte in a line and six (\u{7f}) in a log line; the lines stay within the
  // pool line bound.
  const std::string del(20000, '\x7f');
  const std::string job(40000, 'j');
  login(pool);
  pool.send(R"({"id":0,"result":[[["mining.notify",")" + del + R"("]],"ab12",4]})" "\n"
            R"({"id":1,"result":true})" "\n"
            R"({"method":"mining.notify","params":["j","t",")" + del + R"("]})" "\n"
            R"({"method":"mining.subscribe","params":[")" + del + R"("]})" "\n"
            R"({"result":{"accepted":false,"block_hash":")" + del + R"("}})" "\n"
            R"({"method":"mining.set_difficulty","params":[1e-7]})" "\n"
            R"({"method":"mining.notify","params":[")" + job + R"(",[1,2,3,4],1700000000]})" "\n");
  // One share finds a block, another fails; then a refusal ends the connection. The
  // difficulty is low enough for shares to come within a second even under a sanitizer.
  const std::string first = next_share_id(pool);
  const std::string second = next_share_id(pool);
  ASSERT_FALSE(first.empty() || second.empty());
  pool.send(R"({"id":)" + first + R"(,"result":{"accepted":true,"block_hash":")" + std::string(40000, 'b') + R"("}})" "\n"
            R"({"id":)" + second + R"(,"error":[20,")" + std::string(40000, 'm') + R"("]})" "\n"
            R"({"id":4000000000,"error":[24,")" + std::string(50000, '\x7f') + R"("]})" "\n");
  login(pool);
  pool.send(R"({"method":"mining.notify","params":[")" + job + R"(",")" + std::string(20000, 'h') + R"("]})" "\n");
  login(pool);
  pool.send(R"({"unknown":")" + del + R"("})" "\n");

  expect_cut(miner, {
                        "Attempting to parse StratumLine: {\"id\":0,",
                        "Raw StratumLine message: ",
                        "Subscribed: subscriptions=",
                        "Received unsupported mining.notify format for worker w: ",
                        "Unexpected command: ",
                        "Result response with no ID: ",
                        "Block found: ",
                        "Failed share (Job id: ",
                        "Got error code Unauthorized: ",
                        "Client closed with error: \"\\u{7f}",
                        "Received mining.notify (simple): job_id=",
                        "Stratum stream error for worker w: ",
                        "Client closed with error: JsonParseError(",
                    });
}

TEST(PeerTextsInTheLog, NodeTextsAreCut) {
  testing::TempDir dir;
  testing::NodeServer node;
  testing::Miner miner(BRENLOW_MINER_EXE,
                       {"-a", "quarn:texts", "-s", "127.0.0.1:" + std::to_string(node.port()), "-t", "1", "--debug"},
                       dir.path);
  auto call = node.accept();
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->receive_message());  // GetInfoRequest
  ASSERT_TRUE(call->send_headers());
  QuarndMessage info;
  info.mutable_get_info_response()->set_server_version(std::string(3 << 20, 'v'));
  ASSERT_TRUE(call->send(info));
  // An error whose text ends the client run and goes into the reconnect loop's record.
  QuarndMessage refused;
  refused.mutable_get_block_response()->mutable_error()->set_message(std::string(1 << 20, '\x7f'));
  ASSERT_TRUE(call->send(refused));

  expect_cut(miner, {"QuarndMessage version: ", "Client closed with error: "});
}

}  // namespace
}  // namespace brenlow
