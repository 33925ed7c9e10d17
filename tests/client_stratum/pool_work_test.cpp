// Pool work end to end against a loopback pool that checks every share: the nonce space
// a job is mined over, the share counts in the statistics, and a connection that fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "client_stratum/client_test_support.h"
#include "client_stratum/stratum_test_support.h"
#include "miner/block_stats.h"
#include "miner/pow_state.h"
#include "peers/stratum_pool.h"

namespace brenlow {
namespace {

using testing::count_in;
using testing::LogCapture;
using testing::PoolSession;
using testing::Runtime;
using testing::StratumPool;
using testing::logged_since;

struct Share {
  std::uint32_t id;
  std::string job;
  std::uint64_t nonce;
};

// A registered session with `threads` CPU workers, past its login, given `work` lines.
std::optional<PoolSession> open_with_work(Runtime& runtime, StratumPool& pool, const std::string& worker,
                                          std::uint16_t threads, const std::string& work) {
  auto session = PoolSession::open(runtime, pool.address(worker), "p", threads);
  if (!session || !pool.next_line() || !pool.next_line()) return std::nullopt;
  pool.send(work);
  return session;
}

// The next mining.submit the pool gets, checked against the job's proof of work and the
// pool's rule for the nonce.
std::optional<Share> next_share(StratumPool& pool, const PowState& job) {
  auto line = pool.next_line();
  if (!line) return std::nullopt;
  const auto json = nlohmann::json::parse(*line);
  EXPECT_EQ(json["method"], "mining.submit") << *line;
  Share share{json["id"].get<std::uint32_t>(), json["params"][1].get<std::string>(),
              std::stoull(json["params"][2].get<std::string>(), nullptr, 16)};
  EXPECT_EQ(share.nonce & ~job.nonce_mask, 0u) << *line;
  EXPECT_EQ(share.nonce & job.nonce_fixed, job.nonce_fixed) << *line;
  EXPECT_LE(job.pow_value(share.nonce), job.target) << *line;
  return share;
}

// Extranonce ab12 in 4 bytes, an easy share target, then a job.
std::string job_with_extranonce(const std::string& difficulty) {
  return R"({"id":0,"result":[[["mining.notify","ab"]],"ab12",4]})" "\n"
         R"({"id":null,"method":"mining.set_difficulty","params":[)" + difficulty + "]}\n"
         R"({"id":null,"method":"mining.notify","params":["job",[1,2,3,4],1700000000]})" "\n";
}

PowState job_state(std::uint64_t mask, std::uint64_t fixed, float difficulty) {
  WorkTemplate::StratumJob job;
  job.job_id = "job";
  job.header_hash = Uint256(1, 2, 3, 4);
  job.timestamp = 1700000000;
  job.target = *difficulty_to_target(difficulty);
  job.nonce_mask = mask;
  job.nonce_fixed = fixed;
  return std::move(PowState::create(WorkTemplate(job), 0)).value();
}

TEST(PoolWork, NarrowSpaceIsMinedToItsEndWithEveryShareSentOnce) {
  auto& logs = LogCapture::instance();
  // Extranonce "ab12" in the eth form: mask 0xffff with nine free bits, 512 nonces; about
  // one in four meets the target.
  const PowState job = job_state(0xffff, 0xab12, 1e-9f);
  std::set<std::uint64_t> meeting;
  for (std::uint64_t v = 0; v <= 0xffff; ++v) {
    if ((v & 0xab12) == 0xab12 && job.pow_value(v) <= job.target) meeting.insert(v);
  }
  ASSERT_GT(meeting.size(), 50u);

  StratumPool pool;
  Runtime runtime;
  const auto accepted_before = BlockStats::global()->accepted();
  const auto mark = logs.mark();
  auto session = open_with_work(runtime, pool, "n1", 4,
                                R"({"id":null,"method":"mining.set_extranonce","params":"ab12"})" "\n"
                                R"({"id":null,"method":"mining.set_difficulty","params":[1e-9]})" "\n"
                                R"({"id":null,"method":"mining.notify","params":["job",[1,2,3,4],1700000000]})" "\n");
  ASSERT_TRUE(session);
  std::set<std::uint64_t> submitted;
  std::vector<std::uint32_t> ids;
  while (submitted.size() < meeting.size()) {
    auto share = next_share(pool, job);
    ASSERT_TRUE(share) << submitted.size() << " of " << meeting.size();
    EXPECT_TRUE(submitted.insert(share->nonce).second) << "sent twice: " << share->nonce;
    ids.push_back(share->id);
  }
  EXPECT_EQ(submitted, meeting);

  // Every nonce was hashed once, and each thread said once that its share is done: a thread
  // says so after it has counted its hashes and handed over its last find.
  const std::uint16_t threads = session->miner->cpu_threads();
  const std::string done_record = "of job 0, waiting for new work";
  EXPECT_TRUE(logged_since(mark, done_record, threads));
  EXPECT_EQ(session->miner->total_hashes()->load(), 512u);
  EXPECT_EQ(count_in(logs.since(mark), done_record), threads);

  // Nothing more: the space is done. A find handed over now goes out behind every share
  // the threads found, so the pool's next line is that one.
  WorkTemplate::StratumJob marker;
  marker.job_id = "marker";
  ASSERT_TRUE(session->client->block_sender().send_blocking(WorkTemplate(marker)).ok());
  const auto marker_line = pool.next_line();
  ASSERT_TRUE(marker_line);
  const auto marker_json = nlohmann::json::parse(*marker_line);
  ASSERT_EQ(marker_json["params"][1], "marker") << "sent after the space was done: " << *marker_line;

  // Nothing is counted until the pool answers; then each accepted share once. The marker's
  // refusal comes last, so once it is recorded every answer before it has been counted.
  EXPECT_EQ(BlockStats::global()->accepted(), accepted_before);
  const auto rejected_before = BlockStats::global()->rejected();
  const auto answered = logs.mark();
  std::string replies;
  for (auto id : ids) replies += R"({"id":)" + std::to_string(id) + R"(,"result":true})" "\n";
  replies += R"({"id":)" + marker_json["id"].dump() + R"(,"error":[21,"stale"]})" "\n";
  pool.send(replies);
  ASSERT_TRUE(logged_since(answered, "Stale share detected (Job id: marker) for worker n1"));
  EXPECT_EQ(BlockStats::global()->accepted(), accepted_before + ids.size());
  EXPECT_EQ(BlockStats::global()->rejected(), rejected_before + 1);
  pool.close_connection();
}

TEST(PoolWork, JobWithoutExtranonceIsMinedOverTheWholeSpace) {
  auto& logs = LogCapture::instance();
  const PowState job = job_state(~std::uint64_t{0}, 0, 1e-7f);
  StratumPool pool;
  Runtime runtime;
  const auto mark = logs.mark();
  auto session = open_with_work(runtime, pool, "z1", 2,
                                R"({"id":null,"method":"mining.set_difficulty","params":[1e-7]})" "\n"
                                R"({"id":null,"method":"mining.notify","params":["job",[1,2,3,4],1700000000]})" "\n");
  ASSERT_TRUE(session);
  std::set<std::uint64_t> nonces;
  for (int i = 0; i < 20; ++i) {
    auto share = next_share(pool, job);
    ASSERT_TRUE(share) << i;
    EXPECT_TRUE(nonces.insert(share->nonce).second);
  }
  // The threads' ranges lie across the 64-bit space, far above a 32-bit counter.
  EXPECT_GT(*nonces.rbegin(), std::uint64_t{1} << 32);
  // The client's own fields stay as the pool left them.
  EXPECT_EQ(session->client->work_params().nonce_mask, 0u);
  EXPECT_EQ(session->client->work_params().nonce_fixed, 0u);
  EXPECT_EQ(logs.since(mark).find("Extranonce set:"), std::string::npos);
  pool.close_connection();
}

TEST(PoolWork, StatisticsCountWhatThePoolAcceptedAndRefused) {
  // About one hash in 40 meets the target: sixty shares take seconds, not minutes, under a
  // sanitizer on a busy machine.
  const PowState job = job_state(0xffffffff, 0xab12, 1e-8f);
  StratumPool pool;
  Runtime runtime;
  const auto& stats = BlockStats::global();
  const auto accepted_before = stats->accepted();
  const auto rejected_before = stats->rejected();
  auto session = open_with_work(runtime, pool, "c1", 2, job_with_extranonce("1e-8"));
  ASSERT_TRUE(session);
  for (std::uint32_t id = 2; id <= 62; ++id) {
    auto share = next_share(pool, job);
    ASSERT_TRUE(share) << id;
    ASSERT_EQ(share->id, id);
  }
  // No more shares: a zero target and a new job.
  pool.send(R"({"id":null,"method":"mining.set_difficulty","params":[0]})" "\n"
            R"({"id":null,"method":"mining.notify","params":["job2",[5,6,7,8],1700000001]})" "\n");
  EXPECT_EQ(stats->accepted(), accepted_before);  // sent, not yet accepted
  // 9 accepted; 51 refused by false results and by error replies; one left unanswered,
  // and a reply for an id that is no pending share. Verdicts come plain and in the
  // two-element form some pools use.
  std::string replies;
  auto reply = [&](std::uint32_t id, const std::string& body) {
    replies += R"({"id":)" + std::to_string(id) + "," + body + "}\n";
  };
  for (std::uint32_t id = 2; id <= 7; ++id) reply(id, R"("result":true)");
  for (std::uint32_t id = 8; id <= 10; ++id) reply(id, R"("result":[true,"ok"])");
  for (std::uint32_t id = 11; id <= 25; ++id) reply(id, R"("result":false)");
  for (std::uint32_t id = 26; id <= 30; ++id) reply(id, R"("result":[false,"bad nonce"])");
  for (std::uint32_t id = 31; id <= 40; ++id) reply(id, R"("error":[21,"stale"])");
  for (std::uint32_t id = 41; id <= 50; ++id) reply(id, R"("error":[23,"low"])");
  for (std::uint32_t id = 51; id <= 60; ++id) reply(id, R"("error":[20,"odd"])");
  reply(61, R"("result":{"accepted":false})");
  reply(5000, R"("error":[21,"stale"])");
  // The reply for id 5000 comes last: once its record is there, every reply has been handled.
  const auto mark = LogCapture::instance().mark();
  pool.send(replies);
  ASSERT_TRUE(logged_since(mark, "No pending share for id=5000 for worker c1"));
  EXPECT_EQ(stats->accepted(), accepted_before + 9);
  EXPECT_EQ(stats->rejected(), rejected_before + 51);
  pool.close_connection();
}

TEST(PoolWork, ResetConnectionEndsTheRunAndTheNextOneConnects) {
  auto& logs = LogCapture::instance();
  const PowState job = job_state(0xffffffff, 0xab12, 1e-7f);
  StratumPool pool;
  Runtime runtime;
  {
    auto session = open_with_work(runtime, pool, "r1", 2, job_with_extranonce("1e-7"));
    ASSERT_TRUE(session);
    ASSERT_TRUE(next_share(pool, job));
    const auto mark = logs.mark();
    pool.reset_connection();  // while shares keep coming
    auto ended = session->result();
    ASSERT_TRUE(ended) << "the reset connection did not end the run";
    EXPECT_FALSE(ended->ok());
    const std::string records = logs.since(mark);
    EXPECT_NE(records.find("for worker r1: IO error"), std::string::npos) << records;
  }
  // As the reconnect loop does: a new client run on a new connection.
  auto again = PoolSession::open(runtime, pool.address("r1"), "p", 1);
  ASSERT_TRUE(again);
  // Shares the reset connection sent stay queued in the pool until it accepts the next one.
  ASSERT_TRUE(pool.wait_connections(2));
  ASSERT_EQ(pool.connections(), 2);
  auto subscribe = pool.next_line();
  ASSERT_TRUE(subscribe);
  EXPECT_NE(subscribe->find("mining.subscribe"), std::string::npos);
  EXPECT_EQ(pool.connections(), 2);
  pool.close_connection();
  EXPECT_TRUE(again->result());
}

}  // namespace
}  // namespace brenlow
