// The pool client end to end against a real stratum pool on 127.0.0.1.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client_stratum/client_test_support.h"
#include "client_stratum/stratum_test_support.h"
#include "miner/local_time.h"
#include "miner/pow_state.h"
#include "peers/stratum_pool.h"
#include "peers/refusing_port.h"

namespace brenlow {
namespace {

using testing::count_in;
using testing::kEventLimit;
using testing::LogCapture;
using testing::PoolSession;
using testing::Runtime;
using testing::StratumPool;
using testing::logged_since;

// Ticks on the awaiting executor until `ready()` holds (or the wait limit has passed): the
// timer that wins a race once the other side has verifiably got as far as the test needs.
// `ready` is a named object of the caller: this compiler copies a lambda made inside a
// co_await expression bitwise, which loses a count of what it holds.
asio::awaitable<void> tick_until(const std::function<bool()>& ready) {
  // The timer runs on the awaiting coroutine's own executor, so the polling stays with the race it
  // belongs to and needs no thread of its own.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // Passing the deadline ends the wait without an error, so the caller sees the timer win either
  // way. A test that relies on `ready` has to check its condition again after the race.
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  while (!ready() && std::chrono::steady_clock::now() < deadline) {
    // The expiry is set anew on every turn, because waiting on a timer that has already expired
    // completes at once and would turn the poll into a busy loop.
    tick.expires_after(std::chrono::milliseconds(2));
    co_await tick.async_wait(asio::use_awaitable);
  }
}

// Reads the subscribe and authorize lines of a new connection.
void expect_login(StratumPool& pool, const std::string& login, const std::string& password) {
  // The login takes ids 0 and 1, in this order, which is why the first share of a connection is
  // expected with id 2. Both lines carry the same login, and the subscribe line adds the miner's
  // name and version.
  EXPECT_EQ(pool.next_line(), R"({"id":0,"method":"mining.subscribe","params":[")" + login + R"(","brenlow-miner/3.0.0"]})");
  EXPECT_EQ(pool.next_line(), R"({"id":1,"method":"mining.authorize","params":[")" + login + R"(",")" + password + R"("]})");
}

TEST(StratumClient, MinesSharesAndActsOnTheVerdicts) {
  auto& logs = LogCapture::instance();
  // The job the pool will send, to check the shares against (made first, so the hash
  // library sets itself up before any worker hashes).
  auto target = difficulty_to_target(1e-7f);
  ASSERT_TRUE(target.ok());
  WorkTemplate::StratumJob job;
  job.job_id = "job1";
  job.header_hash = Uint256(1, 2, 3, 4);
  job.timestamp = 1700000000;
  job.target = *target;
  job.nonce_mask = 0xffffffff;
  job.nonce_fixed = 0xab12;
  auto state = PowState::create(WorkTemplate(job), 0);
  ASSERT_TRUE(state.ok());

  StratumPool pool;
  Runtime runtime;
  auto session = PoolSession::open(runtime, pool.address("w1"), "pw", 1);
  ASSERT_TRUE(session);
  expect_login(pool, "quarn:qtest.w1", "pw");

  // Extranonce ab12 in 4 bytes, an easy share target, then a job.
  pool.send(R"({"id":0,"result":[[["mining.notify","ab"]],"ab12",4]})" "\n"
            R"({"id":1,"result":true})" "\n"
            R"({"id":null,"method":"mining.set_difficulty","params":[1e-7]})" "\n"
            R"({"id":null,"method":"mining.notify","params":["job1",[1,2,3,4],1700000000]})" "\n");

  std::set<std::uint64_t> nonces;
  for (std::uint32_t id = 2; id < 10; ++id) {
    auto line = pool.next_line();
    ASSERT_TRUE(line) << "share " << id;
    const auto json = nlohmann::json::parse(*line);
    const std::string nonce_text = json["params"][2].get<std::string>();
    ASSERT_EQ(nonce_text.size(), 16u);
    EXPECT_EQ(*line, R"({"id":)" + std::to_string(id) + R"(,"method":"mining.submit","params":["quarn:qtest.w1","job1",")" +
                         nonce_text + R"("]})");
    const std::uint64_t nonce = std::stoull(nonce_text, nullptr, 16);
    EXPECT_EQ(nonce & ~0xffffffffull, 0u) << nonce_text;
    EXPECT_EQ(nonce & 0xab12, 0xab12u) << nonce_text;
    EXPECT_LE(state->pow_value(nonce), state->target) << nonce_text;
    EXPECT_TRUE(nonces.insert(nonce).second) << "submitted twice: " << nonce_text;
  }
  // A zero target stops new shares; the replies are matched to the pending shares by id.
  // Reported block hashes are remembered process-wide, so each run takes a new one.
  static int run = 0;
  const std::string block_hash = "bh-e2e-" + std::to_string(++run);
  const auto mark = logs.mark();
  pool.send(std::string(R"({"id":null,"method":"mining.set_difficulty","params":[0]})" "\n"
            R"({"id":null,"method":"mining.notify","params":["job2",[5,6,7,8],1700000001]})" "\n"
            R"({"id":2,"result":true})" "\n"
            R"({"id":3,"error":[21,"stale"]})" "\n"
            R"({"id":4,"error":[22,"dup"]})" "\n"
            R"({"id":5,"error":[23,"low"]})" "\n"
            R"({"id":6,"error":[20,"odd"]})" "\n"
            R"({"id":7,"result":{"accepted":true,"block_hash":")") + block_hash + R"("}})" "\n"
            R"({"id":8,"result":{"accepted":true,"block_hash":")" + block_hash + R"("}})" "\n"
            R"({"id":9,"result":false})" "\n"
            R"({"id":4000000000,"error":[24,"bad worker"]})" "\n");
  auto ended = session->result();
  ASSERT_TRUE(ended);
  ASSERT_FALSE(ended->ok());
  EXPECT_EQ(ended->error().message, "bad worker");
  const std::string records = logs.since(mark);
  // The block's time is the job's own, shown in local time.
  const auto job_time = format_local_datetime(1700000000, local_utc_offset_seconds());
  ASSERT_TRUE(job_time.ok());
  const std::vector<std::string> expected_records = {
      "Received invalid difficulty 0 for worker w1, setting to default",
      "Stale share detected (Job id: job1) for worker w1",
      "Duplicate share detected (Job id: job1) for worker w1, count=1",
      "Low difficulty share detected (Job id: job1) for worker w1",
      "Got error code Unknown: odd for worker w1",
      "Failed share (Job id: job1) for worker w1: odd",
      "Block found: " + block_hash + " (Job: job1, Timestamp: " + *job_time + ")",
      "Share rejected (Job: job1) for worker w1",
      "No pending share for id=4000000000 for worker w1",
      "Got error code Unauthorized: bad worker for worker w1",
  };
  for (const auto& expected : expected_records) {
    EXPECT_NE(records.find(expected), std::string::npos) << expected << "\n" << records;
  }
  EXPECT_EQ(count_in(records, "Block found: " + block_hash + " "), 1u);
  EXPECT_EQ(session->client->duplicate_count(), 0u);  // the accepted shares after it reset the count
}

TEST(StratumClient, JobsReachTheMinerWithTheNonceSpaceAndTarget) {
  auto& logs = LogCapture::instance();
  StratumPool pool;
  Runtime runtime;
  const auto mark = logs.mark();
  auto session = PoolSession::open(runtime, pool.address("w2"), std::nullopt, 1);
  ASSERT_TRUE(session);
  expect_login(pool, "quarn:qtest.w2", "x");
  pool.send(R"({"id":null,"method":"mining.set_extranonce","params":["ab12",0]})" "\n"
            R"({"id":null,"method":"mining.set_difficulty","params":[1]})" "\n"
            R"({"method":"mining.notify","params":["js","00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff000000006553f100"]})" "\n"
            R"({"method":"mining.notify","params":["jt","00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0123456789ABCDEF"]})" "\n"
            R"({"method":"mining.notify","params":["jg","t",5]})" "\n");
  ASSERT_TRUE(logged_since(mark, "Received unsupported mining.notify format for worker w2: Array [String(\"jg\"), String(\"t\"), Number(5)]"));
  pool.close_connection();
  auto ended = session->result();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->error().message, "Stratum connection closed");
  const std::string records = logs.since(mark);
  for (const char* expected : {
           "Set extranonce: ab12 with size 0 for w2",
           "Extranonce set: nonce_fixed=000000000000ab12, nonce_mask=000000000000ffff for worker w2",
           "Set difficulty: 1 -> target_pool=Uint256([0, 0, 0, 4294901760]) for worker w2",
           "Processing job: job_id=js, header_hash=7766554433221100ffeeddccbbaa99887766554433221100ffeeddccbbaa9988, "
           "timestamp=1700000000",
           // All sixteen digits of the timestamp count.
           "Processing job: job_id=jt, header_hash=7766554433221100ffeeddccbbaa99887766554433221100ffeeddccbbaa9988, "
           "timestamp=81985529216486895",
           "Sending block command to workers: true",
           "Waiting for stratum messages for worker w2",
           "Stratum connection closed for worker w2",
       }) {
    EXPECT_NE(records.find(expected), std::string::npos) << expected << "\n" << records;
  }
  const auto& params = session->client->work_params();
  EXPECT_EQ(params.nonce_mask, 0xffffu);
  EXPECT_EQ(params.nonce_fixed, 0xab12u);
  EXPECT_EQ(params.target_pool, Uint256(0, 0, 0, 4294901760u));
}

TEST(StratumClient, EveryExtranonceFormSetsTheNonceSpace) {
  struct Case {
    std::string sent;
    std::uint64_t mask;
    std::uint64_t fixed;
  };
  const Case cases[] = {
      // The subscribe result, with its size and without (then half the text's length).
      {R"({"id":0,"result":[[["mining.notify","ab"]],"ab12",4]})", 0xffffffff, 0xab12},
      {R"({"id":0,"result":[[],"ab12",0]})", 0xffff, 0xab12},
      // The command, with a size under either name, and as a bare text of which half the
      // length counts, an odd last character dropped.
      {R"({"method":"mining.set_extranonce","params":["ab12",3]})", 0xffffff, 0xab12},
      {R"({"method":"set_extranonce","params":["0cd",7]})", 0x00ffffffffffffff, 0xcd},
      {R"({"method":"mining.set_extranonce","params":"00ab12"})", 0xffffff, 0xab12},
      {R"({"method":"mining.set_extranonce","params":"0ab12"})", 0xffff, 0xab12},
  };
  for (const auto& c : cases) {
    StratumPool pool;
    Runtime runtime;
    auto session = PoolSession::open(runtime, pool.address("w"), "", 0);
    ASSERT_TRUE(session);
    expect_login(pool, "quarn:qtest.w", "");
    // The pool's close comes after the line, which is handled first.
    pool.send(c.sent + "\n");
    pool.close_connection();
    auto ended = session->result();
    ASSERT_TRUE(ended) << c.sent;
    EXPECT_EQ(ended->error().message, "Stratum connection closed") << c.sent;
    EXPECT_EQ(session->client->work_params().nonce_mask, c.mask) << c.sent;
    EXPECT_EQ(session->client->work_params().nonce_fixed, c.fixed) << c.sent;
  }
}

// Each case: what the pool sends after the login, and the error that ends listen.
struct FaultCase {
  std::string sent;
  std::string error;
  // An empty record means that the case makes no check of the log.
  std::string record;
  // A case without this text still makes a check: the error's debug text must then be empty.
  std::string debug = "";  // the error's own debug text, where it has one ('*' ends a prefix)
};

TEST(StratumClient, FaultsFromThePoolEndTheConnectionWithAClearError) {
  auto& logs = LogCapture::instance();
  // 51 duplicate replies; a verdict for an id that is no pending share (here the reply to
  // the authorize request) between them does not start the count again.
  std::string duplicates;
  for (int i = 0; i < 51; ++i) {
    duplicates += R"({"id":77,"error":[22,"dup"]})" "\n";
    if (i == 40) duplicates += R"({"id":1,"result":true})" "\n";
  }
  const FaultCase cases[] = {
      {"{not json\n", "JSON parse error: *", "Stratum stream error for worker w: JSON parse error: ",
       "JsonParseError(\"*"},
      {std::string(kMaxStratumLineLength + 10, 'a'), "Line too long: more than 65536 bytes",
       "Stratum stream error for worker w: Line too long", "LineTooLong"},
      {"{\"result\":\"\xff\"}\n", "Line split error", "Stratum stream error for worker w: Line split error",
       "LineSplitError"},
      {R"({"method":"mining.notify","params":["j",[1,2,3],5]})" "\n",
       "Invalid header_hash: Expected array of 4 u64 values, got Array [Number(1), Number(2), Number(3)]", "",
       "InvalidHeaderHash(\"Expected array of 4 u64 values, got Array [Number(1), Number(2), Number(3)]\")"},
      {R"({"method":"mining.notify","params":["j","0011"]})" "\n", "Invalid hash length: 4, expected 80 hex chars", ""},
      {R"({"method":"mining.notify","params":["j","00112g33445566778899aabbccddeeff00112233445566778899aabbccddeeff000000006553f100"]})" "\n",
       "Failed to decode hash: Invalid character 'g' at position 5", ""},
      {R"({"method":"mining.notify","params":["j","00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff00000000655zf100"]})" "\n",
       "Failed to parse timestamp: invalid digit found in string", ""},
      {R"({"id":0,"result":[[],"abc",0]})" "\n", "Extranonce exceeds nonce size", "Extranonce abc exceeds nonce_size 1 for worker w"},
      {R"({"method":"mining.set_extranonce","params":"xyz"})" "\n", "invalid digit found in string", ""},
      {R"({"method":"mining.set_difficulty","params":[1e-30]})" "\n", "Difficulty exponent too large", ""},
      {R"({"method":"mining.set_difficulty","params":[1e-10]})" "\n", "Target is too big", ""},
      {duplicates, "Excessive duplicate shares, disconnecting",
       "Excessive duplicate shares (51) for worker w. Disconnecting to request new extranonce."},
      {R"({"id":5,"error":[25,"subscribe first"]})" "\n", "subscribe first", "Got error code NotSubscribed: subscribe first for worker w"},
      // Replies without an id are only logged; the pool's close then ends the connection.
      {R"({"id":null,"error":[24,"who"]})" "\n" R"({"result":true})" "\n" R"({"id":1,"result":null})" "\n", "Stratum connection closed",
       "Error response with no ID: code=Unauthorized, message=who for worker w"},
  };
  for (const auto& c : cases) {
    StratumPool pool;
    Runtime runtime;
    const auto mark = logs.mark();
    auto session = PoolSession::open(runtime, pool.address("w"), "", 0);
    ASSERT_TRUE(session);
    expect_login(pool, "quarn:qtest.w", "");
    pool.send(c.sent);
    if (c.error == "Stratum connection closed") {
      ASSERT_TRUE(logged_since(mark, "Unexpected result: Plain(None) for worker w"));
      pool.close_connection();
    }
    auto ended = session->result();
    ASSERT_TRUE(ended) << c.sent.substr(0, 80);
    ASSERT_FALSE(ended->ok());
    if (c.error.back() == '*') {
      EXPECT_EQ(ended->error().message.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << ended->error().message;
    } else {
      EXPECT_EQ(ended->error().message, c.error) << c.sent.substr(0, 80);
    }
    if (!c.record.empty()) {
      EXPECT_NE(logs.since(mark).find(c.record), std::string::npos) << c.record;
    }
    const std::string& debug = ended->error().debug;
    if (!c.debug.empty() && c.debug.back() == '*') {
      EXPECT_EQ(debug.rfind(c.debug.substr(0, c.debug.size() - 1), 0), 0u) << debug;
    } else {
      EXPECT_EQ(debug, c.debug);
    }
  }
}

// Checks which login and password reach the pool for a given address and optional password, and
// what the log says about them.
TEST(StratumClient, WorkerNameAndPasswordForms) {
  auto& logs = LogCapture::instance();
  struct Case {
    std::string worker;  // "" for an address without "/"
    // No password and an empty one are different: without one the client sends "x", while an empty
    // one is sent as it is and logged as provided.
    std::optional<std::string> password;
    std::string login;
    std::string sent_password;
  };
  // The default name is used for an address without a worker. Naming default_worker outright leads
  // to the same login and the same record, so the log check below goes by the login.
  const Case cases[] = {
      {"", std::nullopt, "quarn:qtest.default_worker", "x"},
      {"default_worker", "", "quarn:qtest.default_worker", ""},
      {"rig-7", "s3cret", "quarn:qtest.rig-7", "s3cret"},
  };
  for (const auto& c : cases) {
    StratumPool pool;
    Runtime runtime;
    const auto mark = logs.mark();
    auto session = PoolSession::open(runtime, pool.address(c.worker), c.password, 0);
    ASSERT_TRUE(session);
    expect_login(pool, c.login, c.sent_password);
    pool.close_connection();
    ASSERT_TRUE(session->result());
    const std::string records = logs.since(mark);
    EXPECT_NE(records.find("password provided: " + std::string(c.password ? "true" : "false") + ", attempt 1/5)"),
              std::string::npos);
    EXPECT_EQ(records.find("Using default worker name for") != std::string::npos,
              c.login == "quarn:qtest.default_worker");
    // The password only goes to the pool, never into a record.
    if (c.password && !c.password->empty()) {
      EXPECT_EQ(records.find(*c.password), std::string::npos) << records;
    }
  }
}

TEST(StratumClient, SubmitsEachFoundNonceOncePerJob) {
  StratumPool pool;
  Runtime runtime;
  auto connected = runtime.run(StratumClient::connect(pool.address("w3"), "quarn:qtest", "p"));
  ASSERT_TRUE(connected);
  auto& client = *connected;
  ASSERT_TRUE(runtime.run(client->register_client()).ok());
  expect_login(pool, "quarn:qtest.w3", "p");
  FoundBlockSender sender = client->block_sender();
  auto found = [](std::string job_id, std::uint64_t nonce) {
    WorkTemplate::StratumJob job;
    job.job_id = std::move(job_id);
    job.nonce = nonce;
    return WorkTemplate(std::move(job));
  };
  ASSERT_TRUE(sender.send_blocking(found("j1", 0xab12)).ok());
  ASSERT_TRUE(sender.send_blocking(found("j1", 0xab12)).ok());  // a second worker's find: dropped
  ASSERT_TRUE(sender.send_blocking(found("j2", 0xab12)).ok());
  ASSERT_TRUE(sender.send_blocking(found("j1", 7)).ok());
  EXPECT_EQ(pool.next_line(), R"({"id":2,"method":"mining.submit","params":["quarn:qtest.w3","j1","000000000000ab12"]})");
  EXPECT_EQ(pool.next_line(), R"({"id":3,"method":"mining.submit","params":["quarn:qtest.w3","j2","000000000000ab12"]})");
  EXPECT_EQ(pool.next_line(), R"({"id":4,"method":"mining.submit","params":["quarn:qtest.w3","j1","0000000000000007"]})");
  // Shares of many newer jobs later, j1 is forgotten and its nonce goes out again, while
  // the newest job's nonces are still remembered.
  std::uint32_t id = 5;
  auto submit_line = [&](const std::string& job) {
    return R"({"id":)" + std::to_string(id++) + R"(,"method":"mining.submit","params":["quarn:qtest.w3",")" + job +
           R"(","0000000000000007"]})";
  };
  for (std::size_t j = 0; j < kRememberedJobs; ++j) {
    const std::string job = "k" + std::to_string(j);
    ASSERT_TRUE(sender.send_blocking(found(job, 7)).ok());
    EXPECT_EQ(pool.next_line(), submit_line(job));
  }
  ASSERT_TRUE(sender.send_blocking(found("k" + std::to_string(kRememberedJobs - 1), 7)).ok());  // dropped
  ASSERT_TRUE(sender.send_blocking(found("j1", 7)).ok());
  EXPECT_EQ(pool.next_line(), submit_line("j1"));
  // Releasing the client flushes what is queued and shuts the connection down, though a
  // sender is still held, as by a worker the miner gave up on: every line sent before then
  // has reached the pool, none came after the last one above, and a later find is refused.
  client.reset();
  EXPECT_TRUE(pool.wait_peer_closed());
  EXPECT_FALSE(pool.next_line(std::chrono::milliseconds(0)));
  // The share task ended before the writer closed the connection, and its receiver with it.
  auto late = sender.send_blocking(found("j9", 7));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().closed()) << late.error().message();
}

TEST(StratumClient, AbandonedListenEndsQuietlyAndTheReleaseClosesTheConnection) {
  using namespace asio::experimental::awaitable_operators;
  auto& logs = LogCapture::instance();
  StratumPool pool;
  Runtime runtime;
  auto connected = runtime.run(StratumClient::connect(pool.address("w4"), "quarn:qtest", std::nullopt));
  ASSERT_TRUE(connected);
  auto client = std::move(*connected);
  ASSERT_TRUE(runtime.run(client->register_client()).ok());
  expect_login(pool, "quarn:qtest.w4", "x");
  // The miner has no CPU workers and no plugins. It is there because listen needs one to hand jobs
  // to.
  auto miner = std::make_unique<MinerManager>(client->block_sender(), 0, std::span<Plugin* const>{},
                                              runtime.io().get_executor());
  const auto mark = logs.mark();
  // As the reconnect loop does: the listen races a timer, which wins once the listen is
  // waiting for the pool's messages.
  const std::function<bool()> listening = [&] {
    return count_in(logs.since(mark), "Waiting for stratum messages for worker w4") > 0;
  };
  // The `||` cancels the side that loses and completes once both sides have ended. So when run
  // returns, listen no longer uses the miner or the client, and both can be freed below.
  const std::size_t winner = runtime.run([&]() -> asio::awaitable<std::size_t> {
    auto raced = co_await (client->listen(*miner) || tick_until(listening));
    co_return raced.index();
  }());
  EXPECT_EQ(winner, 1u);
  miner.reset();
  client.reset();
  EXPECT_TRUE(pool.wait_peer_closed());
  const std::string records = logs.since(mark);
  // The timer also wins when its limit runs out, so this check is what shows that listen had
  // really been waiting when it was abandoned.
  EXPECT_NE(records.find("Waiting for stratum messages for worker w4"), std::string::npos);
  // Being cancelled is neither a stream error nor a close by the pool, so neither record may
  // appear.
  EXPECT_EQ(records.find("Stratum stream error for worker w4"), std::string::npos) << records;
  EXPECT_EQ(records.find("Stratum connection closed for worker w4"), std::string::npos) << records;
}

TEST(StratumClient, ConnectFailuresAreRetriedThenReported) {
  auto& logs = LogCapture::instance();
  // Held until the runtime and the client are gone.
  const testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  Runtime runtime;
  const std::string refused_address = "127.0.0.1:" + std::to_string(refusing.port()) + "/w";
  // A bad address is treated like a refused connection: it goes through all the attempts, and the
  // last error ends up in the message. Port 99999 is above the 16-bit limit of 65535.
  const std::pair<std::string, std::string> cases[] = {
      {refused_address, "Failed to connect after 5 retries: Connection refused (os error 111)"},
      {"", "Failed to connect after 5 retries: invalid socket address"},
      {"127.0.0.1:6969/a/b", "Failed to connect after 5 retries: invalid port value"},
      {"127.0.0.1:99999/w", "Failed to connect after 5 retries: invalid port value"},
  };
  for (const auto& [address, error] : cases) {
    const auto mark = logs.mark();
    auto result = runtime.run(StratumClient::connect(address, "quarn:qtest", std::nullopt,
                                                     StratumConnectSettings{std::chrono::milliseconds(1), {}}));
    ASSERT_FALSE(result.ok()) << address;
    EXPECT_EQ(result.error().message, error);
    const std::string records = logs.since(mark);
    // Five attempts have four waits between them, as nothing is retried after the fifth, even
    // though the message speaks of 5 retries.
    EXPECT_EQ(count_in(records, "Connecting to "), 5u);
    EXPECT_EQ(count_in(records, "Retrying in "), 4u);
    EXPECT_NE(records.find("attempt 5/5)"), std::string::npos);
  }
}

TEST(StratumClient, RetryWaitStartsAtTenSecondsAndDoubles) {
  using namespace asio::experimental::awaitable_operators;
  auto& logs = LogCapture::instance();
  const testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  Runtime runtime;
  const std::string port = std::to_string(refusing.port());

  // With the settings the miner ships, the first failure announces a 10-second wait; the
  // connect is abandoned during it, as the reconnect loop's timer would.
  const auto mark = logs.mark();
  const std::function<bool()> waiting = [&] { return count_in(logs.since(mark), "Retrying in ") > 0; };
  const std::size_t winner = runtime.run([&]() -> asio::awaitable<std::size_t> {
    auto raced = co_await (StratumClient::connect("127.0.0.1:" + port + "/w", "quarn:qtest", std::nullopt) ||
                           tick_until(waiting));
    co_return raced.index();
  }());
  EXPECT_EQ(winner, 1u);
  const std::string records = logs.since(mark);
  EXPECT_NE(records.find("Connection failed for worker w: Connection refused (os error 111). Retrying in 10 seconds..."),
            std::string::npos)
      << records;

  // The waits themselves: each attempt of a host name passes the lookup hook, so with a
  // 10 ms unit the five attempts lie at least 20, 40, 80 and 160 ms apart.
  struct Attempts {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> at;
  };
  auto attempts = std::make_shared<Attempts>();  // outlives the test in the last resolver thread
  const std::chrono::milliseconds unit(10);
  StratumConnectSettings settings{unit, [attempts] {
                                    std::lock_guard lock(attempts->mutex);
                                    attempts->at.push_back(std::chrono::steady_clock::now());
                                  }};
  auto result = runtime.run(StratumClient::connect("localhost:" + port + "/w", "quarn:qtest", std::nullopt, settings));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message.rfind("Failed to connect after 5 retries: ", 0), 0u) << result.error().message;
  std::lock_guard lock(attempts->mutex);
  ASSERT_EQ(attempts->at.size(), 5u);
  for (std::size_t failed = 1; failed < 5; ++failed) {
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(attempts->at[failed] - attempts->at[failed - 1]);
    EXPECT_GE(waited, unit * (1 << failed)) << "after failure " << failed << ": " << waited.count() << " us";
  }
}

TEST(StratumClient, AbandonedConnectDoesNotWaitForTheResolverAndRetriesNothing) {
  using namespace asio::experimental::awaitable_operators;
  auto& logs = LogCapture::instance();
  Runtime runtime;
  // A resolver that does not answer until the test lets it. The flag outlives the test in
  // the resolver's thread.
  std::promise<void> answer;
  auto looking_up = std::make_shared<std::atomic<bool>>(false);
  StratumConnectSettings settings;
  settings.lookup_hook = [looking_up, answered = answer.get_future().share()] {
    looking_up->store(true);
    answered.wait();
  };
  // As the reconnect loop does: the connect races a timer, which wins once the lookup has begun.
  const std::function<bool()> lookup_begun = [looking_up] { return looking_up->load(); };
  auto race = [&]() -> asio::awaitable<std::size_t> {
    auto outcome = co_await (StratumClient::connect("localhost:1/w", "quarn:qtest", std::nullopt, settings) ||
                             tick_until(lookup_begun));
    co_return outcome.index();
  };
  const auto mark = logs.mark();
  auto raced = runtime.start(race());
  const bool ended = raced.wait_for(kEventLimit) == std::future_status::ready;
  answer.set_value();
  ASSERT_TRUE(ended) << "the abandoned connect waited for the resolver";
  EXPECT_EQ(raced.get(), 1u);
  EXPECT_TRUE(looking_up->load()) << "the connect was abandoned before its lookup began";
  // The connect had ended before the race did: its abandoned attempt is not reported as a
  // failure to retry.
  const std::string records = logs.since(mark);
  EXPECT_EQ(count_in(records, "Connecting to localhost:1"), 1u) << records;
  EXPECT_EQ(records.find("Connection failed"), std::string::npos) << records;
  EXPECT_EQ(records.find("Retrying in"), std::string::npos) << records;
}

}  // namespace
}  // namespace brenlow
