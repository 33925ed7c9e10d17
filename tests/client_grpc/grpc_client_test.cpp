#include "client/grpc/grpc_client.h"

#include <grpc/compression.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/async_gate.h"
#include "common/wait.h"
#include "miner/block_stats.h"
#include "miner/miner_manager.h"
#include "miner_manager/miner_support.h"
#include "peers/node_server.h"
#include "peers/refusing_port.h"
#include "protowire/debug_text.h"
#include "protowire/envelope_decode.h"

namespace brenlow {
namespace {

using namespace std::chrono_literals;
using protowire::QuarndMessage;
using testing::LogCapture;
using testing::NodeCall;
using testing::NodeServer;

constexpr std::string_view kAddress = "quarn:qr0test";
using testing::kEventLimit;

// The asio runtime of a test, on two threads of its own.
struct Runtime {
  Runtime() {
    LogCapture::instance();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // The result comes wrapped, as co_spawn's future needs a default value.
  template <typename T>
  std::future<std::optional<T>> spawn(asio::awaitable<T> body) {
    return asio::co_spawn(io, wrap(std::move(body)), asio::use_future);
  }
  template <typename T>
  static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> body) {
    co_return co_await std::move(body);
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

template <typename T>
bool ready_within(std::future<T>& f, std::chrono::milliseconds limit = kEventLimit) {
  return f.wait_for(limit) == std::future_status::ready;
}

std::size_t log_count(const std::string& needle) { return testing::count_in(LogCapture::instance().text(), needle); }

// The sum of the counts of "Successfully mined {} blocks" records logged after `from`.
std::uint64_t reported_mined_blocks(std::size_t from) {
  const std::string text = LogCapture::instance().text().substr(from);
  static const std::regex record("\\[INFO\\] Successfully mined ([0-9]+) blocks in the past 10 seconds\n");
  std::uint64_t sum = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it) {
    sum += std::stoull((*it)[1].str());
  }
  return sum;
}

bool log_count_reaches(const std::string& needle, std::size_t count) {
  return testing::eventually([&] { return log_count(needle) >= count; });
}

protowire::RpcBlock easy_rpc_block(std::int64_t timestamp) {
  protowire::RpcBlock block = testing::easy_node_block();
  block.mutable_header()->set_timestamp(timestamp);
  return block;
}

QuarndMessage get_info_response(std::string version, std::optional<std::string> error = std::nullopt) {
  QuarndMessage m;
  m.mutable_get_info_response()->set_server_version(std::move(version));
  if (error) m.mutable_get_info_response()->mutable_error()->set_message(*error);
  return m;
}

QuarndMessage template_response(bool synced, std::optional<protowire::RpcBlock> block,
                                std::optional<std::string> error = std::nullopt) {
  QuarndMessage m;
  auto* r = m.mutable_get_block_template_response();
  r->set_is_synced(synced);
  if (block) *r->mutable_block() = std::move(*block);
  if (error) r->mutable_error()->set_message(*error);
  return m;
}

void expect_template_request(NodeCall& call) {
  auto m = call.receive_message();
  ASSERT_TRUE(m && m->has_get_block_template_request()) << (m ? m->DebugString() : "nothing");
  EXPECT_EQ(m->get_block_template_request().pay_address(), kAddress);
  EXPECT_EQ(m->get_block_template_request().extra_data(), "3.0.0");
}

// A connected client and the node's side of its call, after GetInfoRequest. Without a
// report period the client reports mined blocks at its shipped period.
struct Session {
  NodeServer node;
  Runtime rt;
  std::shared_ptr<NodeCall> call;
  std::unique_ptr<GrpcClient> client;

  explicit Session(bool mine_when_not_synced = false,
                   std::optional<std::chrono::steady_clock::duration> report_period = 50ms) {
    auto connecting =
        report_period
            ? rt.spawn(GrpcClient::connect(node.url(), std::string(kAddress), mine_when_not_synced, *report_period))
            : rt.spawn(GrpcClient::connect(node.url(), std::string(kAddress), mine_when_not_synced));
    call = node.accept();
    if (!call) return;
    // The first message arrives before the node has answered anything.
    auto first = call->receive();
    EXPECT_EQ(first, std::optional<std::string>(std::string("\xba\x42\x00", 3)));  // GetInfoRequest, empty
    EXPECT_TRUE(call->send_headers());
    if (!ready_within(connecting)) return;
    auto connected = *connecting.get();
    EXPECT_TRUE(connected.ok()) << connected.error().message;
    if (connected.ok()) client = std::move(connected).value();
  }
  ~Session() {
    client.reset();
    call.reset();
  }
  // Answers GetInfoRequest and takes the two requests it brings.
  void handshake(std::optional<std::string> error = std::nullopt) {
    ASSERT_TRUE(call->send(get_info_response("v1.2.3", std::move(error))));
    auto notify = call->receive_message();
    ASSERT_TRUE(notify && notify->has_notify_new_block_template_request());
    expect_template_request(*call);
  }
};

TEST(GrpcClientTest, TemplatesReachTheMinerAndFoundBlocksAreSubmitted) {
  Session s;
  ASSERT_TRUE(s.client);
  EXPECT_EQ(s.call->method(), "/protowire.RPC/MessageStream");
  // Nothing but identity is offered, so a node never compresses what it sends us.
  EXPECT_EQ(s.call->compressions_offered(), 1u << GRPC_COMPRESS_NONE);
  auto registered = s.rt.spawn(s.client->register_client());
  ASSERT_TRUE(ready_within(registered));
  EXPECT_TRUE(registered.get()->ok());

  {
    // Two workers where the machine has them: every worker's find is submitted, one at a time
    // through the one-place found-block channel.
    MinerManager miner(s.client->block_sender(), 2, {}, s.rt.io.get_executor());
    auto listening = s.rt.spawn(s.client->listen(miner));
    s.handshake();
    EXPECT_TRUE(log_count_reaches("QuarndMessage version: v1.2.3", 1));

    QuarndMessage registered_ok;
    registered_ok.mutable_notify_new_block_template_response();
    ASSERT_TRUE(s.call->send(registered_ok));
    EXPECT_TRUE(log_count_reaches("Registered for new template notifications", 1));

    // A synced template is mined, and each winning block comes back unchanged but for its nonce.
    const protowire::RpcBlock block = easy_rpc_block(1700000000123);
    ASSERT_TRUE(s.call->send(template_response(true, block)));
    std::set<std::uint64_t> nonces;
    for (unsigned i = 0; i < miner.cpu_threads(); ++i) {
      auto submitted = s.call->receive_message();
      ASSERT_TRUE(submitted && submitted->has_submit_block_request()) << "find " << i;
      const auto& request = submitted->submit_block_request();
      EXPECT_FALSE(request.allow_non_daa_blocks());
      protowire::RpcBlock expected = block;
      expected.mutable_header()->set_nonce(request.block().header().nonce());
      EXPECT_EQ(request.block().SerializeAsString(), expected.SerializeAsString());
      testing::expect_valid_proof(WorkTemplate(WorkTemplate::Block::from_rpc_block(request.block())));
      nonces.insert(request.block().header().nonce());
    }
    EXPECT_EQ(nonces.size(), miner.cpu_threads());

    // Accepted submissions are counted whatever their reject reason; a refused one is only
    // logged. The reporter's records (one per period with finds) add up to the accepted ones.
    const std::size_t log_start = LogCapture::instance().text().size();
    const auto& stats = BlockStats::global();
    const std::uint64_t accepted_before = stats->accepted(), rejected_before = stats->rejected();
    const std::string refusal = "Failed submitting block: RpcError { message: \"bad block\" }";
    const std::size_t refusals_before = log_count(refusal);
    QuarndMessage accepted;
    accepted.mutable_submit_block_response()->set_reject_reason(protowire::BlockInvalid);
    QuarndMessage refused;
    refused.mutable_submit_block_response()->mutable_error()->set_message("bad block");
    ASSERT_TRUE(s.call->send(accepted));
    ASSERT_TRUE(s.call->send(refused));
    ASSERT_TRUE(s.call->send(accepted));
    EXPECT_TRUE(log_count_reaches(refusal, refusals_before + 1));
    // The refused block, counted as accepted when found, now counts as rejected.
    EXPECT_EQ(stats->accepted(), accepted_before - 1);
    EXPECT_EQ(stats->rejected(), rejected_before + 1);
    EXPECT_TRUE(testing::eventually([&] { return reported_mined_blocks(log_start) >= 2; }));
    EXPECT_EQ(reported_mined_blocks(log_start), 2u);
    // One more accepted, reported in a later period: by then a second report of the two
    // would show in the sum.
    ASSERT_TRUE(s.call->send(accepted));
    EXPECT_TRUE(testing::eventually([&] { return reported_mined_blocks(log_start) >= 3; }));
    EXPECT_EQ(reported_mined_blocks(log_start), 3u);
    // The reporter's first tick, at listen's start, found nothing, and a period without
    // accepted blocks gives no record.
    EXPECT_EQ(log_count("Successfully mined 0 blocks"), 0u);

    // Both notifications ask for a new template; a second GetInfoResponse repeats both requests.
    for (auto notify : {QuarndMessage::kNewBlockTemplateNotification, QuarndMessage::kBlockAddedNotification}) {
      QuarndMessage n;
      if (notify == QuarndMessage::kNewBlockTemplateNotification) {
        n.mutable_new_block_template_notification();
      } else {
        n.mutable_block_added_notification();
      }
      ASSERT_TRUE(s.call->send(n));
      expect_template_request(*s.call);
    }
    // The response's error is not looked at.
    s.handshake("info unavailable");

    // Logged and skipped: no payload, a kind the client does not handle, a block response,
    // and a synced answer with neither block nor error (which does not idle the miner).
    const auto empty_before = log_count("quarn message payload is empty");
    const auto idle_before = log_count("Quarnd is not synced, skipping current template");
    ASSERT_TRUE(s.call->send_raw(""));
    QuarndMessage other;
    other.mutable_get_block_dag_info_request();
    ASSERT_TRUE(s.call->send(other));
    QuarndMessage block_response;
    block_response.mutable_get_block_response()->mutable_block()->mutable_header()->set_version(7);
    ASSERT_TRUE(s.call->send(block_response));
    ASSERT_TRUE(s.call->send(template_response(true, std::nullopt)));
    EXPECT_TRUE(log_count_reaches("quarn message payload is empty", empty_before + 1));
    EXPECT_TRUE(log_count_reaches("got unknown msg: GetBlockDagInfoRequest(GetBlockDagInfoRequestMessage)", 1));
    EXPECT_TRUE(log_count_reaches("Get block response: GetBlockResponseMessage { block: Some(RpcBlock { header: "
                                  "Some(RpcBlockHeader { version: 7",
                                  1));
    EXPECT_TRUE(log_count_reaches("No block and No Error!", 1));
    EXPECT_EQ(log_count("Quarnd is not synced, skipping current template"), idle_before);

    // The node ending the stream normally ends listen with success.
    ASSERT_TRUE(s.call->finish(grpc::Status::OK));
    ASSERT_TRUE(ready_within(listening));
    const auto listened = *listening.get();
    EXPECT_TRUE(listened.ok()) << listened.error().message;
  }

  // Released: the forwarder stops (at its next wait point), so a worker's handle soon finds
  // the channel closed; a send that found room before that waits no longer than the stop.
  FoundBlockSender late = s.client->block_sender();
  s.client.reset();
  std::stop_source give_up;
  std::thread timer([&] {
    testing::eventually([&] { return give_up.stop_requested(); });
    give_up.request_stop();
  });
  std::optional<std::string> failure;
  // The forwarder may still take a block or two before the stop reaches it.
  while (!failure && !give_up.stop_requested()) {
    auto sent = late.send_blocking(testing::easy_block(), give_up.get_token());
    if (!sent.ok()) failure = std::string(sent.error().message());
  }
  give_up.request_stop();
  timer.join();
  EXPECT_EQ(failure, std::optional<std::string>("channel closed"));
}

TEST(GrpcClientTest, NotSyncedTemplatesAreMinedOnlyWhenAsked) {
  for (const bool mine_when_not_synced : {false, true}) {
    SCOPED_TRACE(mine_when_not_synced);
    Session s(mine_when_not_synced);
    ASSERT_TRUE(s.client);
    MinerManager miner(s.client->block_sender(), 1, {}, s.rt.io.get_executor());
    auto listening = s.rt.spawn(s.client->listen(miner));
    s.handshake();

    // Without a block the miner is told that the node is not synced.
    const auto idle_before = log_count("Quarnd is not synced, skipping current template");
    ASSERT_TRUE(s.call->send(template_response(false, std::nullopt)));
    EXPECT_TRUE(log_count_reaches("Quarnd is not synced, skipping current template", idle_before + 1));

    // A block of a node that is not synced is mined only with the flag; without it the
    // miner is told again that the node is not synced (it already idles, so it only says so
    // at Debug level), and the first find is of the synced template that follows.
    const auto skipped_before = log_count("Node not synced, skipping block processing");
    ASSERT_TRUE(s.call->send(template_response(false, easy_rpc_block(111))));
    if (!mine_when_not_synced) {
      ASSERT_TRUE(s.call->send(template_response(true, easy_rpc_block(222))));
    }
    auto submitted = s.call->receive_message();
    ASSERT_TRUE(submitted && submitted->has_submit_block_request());
    EXPECT_EQ(submitted->submit_block_request().block().header().timestamp(), mine_when_not_synced ? 111 : 222);
    EXPECT_EQ(log_count("Node not synced, skipping block processing") - skipped_before, mine_when_not_synced ? 0u : 1u);

    ASSERT_TRUE(s.call->finish(grpc::Status::OK));
    ASSERT_TRUE(ready_within(listening));
    EXPECT_TRUE(listening.get()->ok());
  }
}

TEST(GrpcClientTest, ListenEndsWithTheErrorOfTheMessageThatEndsIt) {
  const std::string malformed("\xba\x42\x05\x01", 4);  // GetInfoRequest claiming 5 bytes, holding 1
  const std::string decode_text = decode_quarnd_message(malformed).error().text();
  struct Case {
    std::string name;
    std::function<bool(NodeCall&)> node;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"template with an error and a block",
       [](NodeCall& c) { return c.send(template_response(true, easy_rpc_block(1), "node busy")); },
       "GetTemplate returned with an error: RpcError { message: \"node busy\" }"},
      {"block response with an error",
       [](NodeCall& c) {
         QuarndMessage m;
         m.mutable_get_block_response()->mutable_error()->set_message("no such block");
         return c.send(m);
       },
       "no such block"},
      // With no worker the miner cannot take the template, and says so.
      {"template the miner refuses", [](NodeCall& c) { return c.send(template_response(true, easy_rpc_block(1))); },
       "Failed sending block to threads"},
      {"malformed message", [&](NodeCall& c) { return c.send_raw(malformed); }, "gRPC status Internal: " + decode_text},
      {"message above the receive limit", [](NodeCall& c) { return c.send_raw(std::string(4'194'305, '\0')); },
       "gRPC status OutOfRange: Error, decoded message length too large: found 4194305 bytes, the limit is: "
       "4194304 bytes"},
      // gRPC refuses these itself; its refusal reads as ours, whatever the size.
      {"message of 5 MiB", [](NodeCall& c) { return c.send_raw(std::string(5 << 20, '\0')); },
       "gRPC status OutOfRange: Error, decoded message length too large: found 5242880 bytes, the limit is: "
       "4194304 bytes"},
      {"message of 64 MiB + 1", [](NodeCall& c) { return c.send_raw(std::string((64 << 20) + 1, '\0')); },
       "gRPC status OutOfRange: Error, decoded message length too large: found 67108865 bytes, the limit is: "
       "4194304 bytes"},
      {"node fails the stream",
       [](NodeCall& c) { return c.finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away")); },
       "gRPC status Unavailable: going away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    ASSERT_TRUE(s.client);
    MinerManager miner(s.client->block_sender(), 0, {}, s.rt.io.get_executor());
    auto listening = s.rt.spawn(s.client->listen(miner));
    ASSERT_TRUE(c.node(*s.call));
    ASSERT_TRUE(ready_within(listening));
    const auto listened = *listening.get();
    ASSERT_FALSE(listened.ok());
    EXPECT_EQ(listened.error().message, c.error);
    // Nothing was submitted, and the release ends the client's side of the call.
    s.client.reset();
    EXPECT_TRUE(s.call->wait_read_closed());
    EXPECT_FALSE(s.call->receive(0ms));
  }
}

// What each kind of message leaves in the log, level included: the level decides whether
// a user sees the record at all, and how it is shown.
TEST(GrpcClientTest, EachMessageIsLoggedAtItsLevel) {
  Session s;
  ASSERT_TRUE(s.client);
  MinerManager miner(s.client->block_sender(), 0, {}, s.rt.io.get_executor());
  const std::size_t log_start = LogCapture::instance().mark();
  auto listening = s.rt.spawn(s.client->listen(miner));

  const auto message = [](auto fill) {
    QuarndMessage m;
    fill(m);
    return m;
  };
  QuarndMessage block_response;
  block_response.mutable_get_block_response()->mutable_block()->mutable_header()->set_version(7);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "[WARN] quarn message payload is empty\n"},
      {get_info_response("v9.8.7").SerializeAsString(), "[INFO] QuarndMessage version: v9.8.7\n"},
      {message([](QuarndMessage& m) { m.mutable_notify_new_block_template_response(); }).SerializeAsString(),
       "[INFO] Registered for new template notifications\n"},
      {message([](QuarndMessage& m) {
         m.mutable_notify_new_block_template_response()->mutable_error()->set_message("no templates");
       }).SerializeAsString(),
       "[ERROR] Failed registering for new template notifications: RpcError { message: \"no templates\" }\n"},
      {message([](QuarndMessage& m) { m.mutable_notify_block_added_response(); }).SerializeAsString(),
       "[INFO] Registered for block notifications (upgrade your Quarnd for better experience)\n"},
      {message([](QuarndMessage& m) {
         m.mutable_notify_block_added_response()->mutable_error()->set_message("no blocks");
       }).SerializeAsString(),
       "[ERROR] Failed registering for block notifications: RpcError { message: \"no blocks\" }\n"},
      {message([](QuarndMessage& m) { m.mutable_submit_block_response()->mutable_error()->set_message("stale"); })
           .SerializeAsString(),
       "[WARN] Failed submitting block: RpcError { message: \"stale\" }\n"},
      {template_response(true, std::nullopt).SerializeAsString(), "[ERROR] No block and No Error!\n"},
      {block_response.SerializeAsString(),
       "[INFO] Get block response: " + debug_text(block_response.get_block_response()) + "\n"},
      {message([](QuarndMessage& m) { m.mutable_get_block_dag_info_request(); }).SerializeAsString(),
       "[INFO] got unknown msg: GetBlockDagInfoRequest(GetBlockDagInfoRequestMessage)\n"},
  };
  for (const auto& [wire, record] : cases) ASSERT_TRUE(s.call->send_raw(wire));
  // Messages are handled, and their records written, in order: once the last is in the
  // log, so is every other.
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::count_in(LogCapture::instance().since(log_start), cases.back().second) != 0; }));
  const std::string logged = LogCapture::instance().since(log_start);
  for (const auto& [wire, record] : cases) EXPECT_EQ(testing::count_in(logged, record), 1u) << record;

  // The reporter's record of an accepted block.
  QuarndMessage accepted;
  accepted.mutable_submit_block_response();
  ASSERT_TRUE(s.call->send(accepted));
  EXPECT_TRUE(testing::eventually([&] {
    return testing::count_in(LogCapture::instance().since(log_start),
                             "[INFO] Successfully mined 1 blocks in the past 10 seconds\n") != 0;
  }));

  ASSERT_TRUE(s.call->finish(grpc::Status::OK));
  ASSERT_TRUE(ready_within(listening));
  EXPECT_TRUE(listening.get()->ok());
}

// A message of exactly 4 MiB is acted on like any other; one byte more ends listen.
TEST(GrpcClientTest, MessagesUpToTheReceiveLimitAreTaken) {
  constexpr std::size_t kLimit = 4'194'304;
  // A message of a kind that is only logged, padded to `size` bytes on the wire.
  const auto of_size = [](std::size_t size) {
    QuarndMessage m;
    auto* info = m.mutable_get_block_dag_info_response();
    std::size_t name = size;
    while (true) {
      info->set_network_name(std::string(name, 'n'));
      const std::size_t now = m.ByteSizeLong();
      if (now == size) return m.SerializeAsString();
      name = name + size - now;
    }
  };
  const std::string at_limit = of_size(kLimit);
  const std::string above = of_size(kLimit + 1);
  ASSERT_EQ(at_limit.size(), kLimit);
  ASSERT_EQ(above.size(), kLimit + 1);

  Session s;
  ASSERT_TRUE(s.client);
  MinerManager miner(s.client->block_sender(), 0, {}, s.rt.io.get_executor());
  auto listening = s.rt.spawn(s.client->listen(miner));
  ASSERT_TRUE(s.call->send_raw(at_limit));
  EXPECT_TRUE(log_count_reaches("[INFO] got unknown msg: GetBlockDagInfoResponse(GetBlockDagInfoResponseMessage", 1));
  ASSERT_TRUE(s.call->send_raw(above));
  ASSERT_TRUE(ready_within(listening));
  const auto listened = *listening.get();
  ASSERT_FALSE(listened.ok());
  EXPECT_EQ(listened.error().message,
            "gRPC status OutOfRange: Error, decoded message length too large: found 4194305 bytes, the limit is: "
            "4194304 bytes");
}

// As shipped, the reporter ticks at listen's start and then every 10 s, each tick reporting
// the blocks accepted since the one before. A block sent once the previous one has been
// reported can only show at a later tick, so the k-th report never comes before 10 (k - 1) s
// after the start, however the machine is loaded. The first tick may fall before or after
// the first block is counted: a first report after 10 s already shows the period, one
// before it needs two more reports to tell a 10 s period from a shorter one.
TEST(GrpcClientTest, MinedBlocksAreReportedEveryTenSeconds) {
  Session s(false, std::nullopt);
  ASSERT_TRUE(s.client);
  MinerManager miner(s.client->block_sender(), 0, {}, s.rt.io.get_executor());
  const std::size_t log_start = LogCapture::instance().mark();
  const auto listen_start = std::chrono::steady_clock::now();
  auto listening = s.rt.spawn(s.client->listen(miner));

  QuarndMessage accepted;
  accepted.mutable_submit_block_response();
  for (std::uint64_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(s.call->send(accepted));
    ASSERT_TRUE(testing::eventually([&] { return reported_mined_blocks(log_start) >= k; })) << "report " << k;
    const auto elapsed = std::chrono::steady_clock::now() - listen_start;
    EXPECT_EQ(reported_mined_blocks(log_start), k);
    ASSERT_GE(elapsed, std::chrono::seconds(10 * (k - 1))) << "report " << k << " came too early";
    if (elapsed >= std::chrono::seconds(10 * k)) break;
  }

  ASSERT_TRUE(s.call->finish(grpc::Status::OK));
  ASSERT_TRUE(ready_within(listening));
  EXPECT_TRUE(listening.get()->ok());
}

// A received message's debug text goes into its log record cut after 64 KiB, with the
// number of bytes left out; the rest of the record is as always.
TEST(GrpcClientTest, LoggedDebugTextsAreCut) {
  Session s;
  ASSERT_TRUE(s.client);
  MinerManager miner(s.client->block_sender(), 0, {}, s.rt.io.get_executor());
  auto listening = s.rt.spawn(s.client->listen(miner));

  QuarndMessage block_response;
  auto* block = block_response.mutable_get_block_response()->mutable_block();
  block->mutable_header()->set_version(11);
  for (int i = 0; i < 2000; ++i) block->add_transactions();
  QuarndMessage unknown;
  unknown.mutable_get_block_dag_info_response()->set_network_name(std::string(100'000, 'n'));
  ASSERT_TRUE(s.call->send(block_response));
  ASSERT_TRUE(s.call->send(unknown));

  const auto cut = [](const std::string& full) {
    EXPECT_GT(full.size(), kLoggedDebugTextLimit);
    return full.substr(0, kLoggedDebugTextLimit) +
           fmt::format(kDebugTextCutMarker, full.size() - kLoggedDebugTextLimit) + "\n";
  };
  const std::string block_record =
      "[INFO] Get block response: " + cut(debug_text(block_response.get_block_response()));
  const std::string unknown_record =
      "[INFO] got unknown msg: " + cut(payload_debug_text(unknown));
  EXPECT_TRUE(log_count_reaches(block_record, 1));
  EXPECT_TRUE(log_count_reaches(unknown_record, 1));

  ASSERT_TRUE(s.call->finish(grpc::Status::OK));
  ASSERT_TRUE(ready_within(listening));
  EXPECT_TRUE(listening.get()->ok());
}

TEST(GrpcClientTest, ConnectFailsWithItsCause) {
  // Held until the runtime and the client are gone.
  const testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  Runtime rt;
  auto refused = rt.spawn(GrpcClient::connect("grpc://127.0.0.1:" + std::to_string(refusing.port()),
                                              std::string(kAddress), false));
  ASSERT_TRUE(ready_within(refused));
  auto r = *refused.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("transport error", 0), 0u) << r.error().message;

  auto invalid = rt.spawn(GrpcClient::connect("grpc://", std::string(kAddress), false));
  ASSERT_TRUE(ready_within(invalid));
  auto i = *invalid.get();
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error().message, "invalid URI: grpc://");

  // A node that refuses the call at once, with its status in the response headers.
  NodeServer node;
  auto unimplemented = rt.spawn(GrpcClient::connect(node.url(), std::string(kAddress), false));
  auto call = node.accept();
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no such method")));
  ASSERT_TRUE(ready_within(unimplemented));
  auto u = *unimplemented.get();
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message, "gRPC status Unimplemented: no such method");
}

// The client offers and accepts no compression, so a node that compresses anyway fails the
// stream: at the first read, since gRPC only judges the headers after handing them over.
TEST(GrpcClientTest, CompressedResponsesAreRefused) {
  NodeServer node;
  Runtime rt;
  auto connecting = rt.spawn(GrpcClient::connect(node.url(), std::string(kAddress), false));
  auto call = node.accept();
  ASSERT_TRUE(call);
  call->context().set_compression_algorithm(GRPC_COMPRESS_GZIP);
  (void)call->send(get_info_response("v1"));
  ASSERT_TRUE(ready_within(connecting));
  // Refused at connect, before any miner exists.
  auto connected = *connecting.get();
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().message,
            "gRPC status Unimplemented: Content is compressed with `gzip` which isn't supported");
}

TEST(GrpcClientTest, HeadersOnlyOkGivesAStreamAlreadyAtItsEnd) {
  NodeServer node;
  Runtime rt;
  auto connecting = rt.spawn(GrpcClient::connect(node.url(), std::string(kAddress), false));
  auto call = node.accept();
  ASSERT_TRUE(call);
  ASSERT_TRUE(call->finish(grpc::Status::OK));
  ASSERT_TRUE(ready_within(connecting));
  auto connected = *connecting.get();
  ASSERT_TRUE(connected.ok()) << connected.error().message;
  auto client = std::move(connected).value();
  MinerManager miner(client->block_sender(), 0, {}, rt.io.get_executor());
  auto listening = rt.spawn(client->listen(miner));
  ASSERT_TRUE(ready_within(listening));
  EXPECT_TRUE(listening.get()->ok());
}

// Races an operation against a gate the test opens, as the reconnect loop's timer does; true
// when the gate won and the operation was abandoned.
template <typename T>
asio::awaitable<bool> abandoned_at(asio::awaitable<T> operation, testing::AsyncGate& gate) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(operation) || gate.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  co_return winner.index() == 1;
}

TEST(GrpcClientTest, AbandonedConnectAndListenLetGoOfTheCall) {
  // A node that takes the call but never sends its response headers: connect waits.
  {
    NodeServer node;
    Runtime rt;
    testing::AsyncGate give_up;
    auto connect = rt.spawn(abandoned_at(GrpcClient::connect(node.url(), std::string(kAddress), false), give_up));
    auto call = node.accept();
    give_up.open();  // once the call has reached the node
    ASSERT_TRUE(call);
    ASSERT_TRUE(ready_within(connect));
    EXPECT_EQ(connect.get(), std::optional<bool>(true));
    EXPECT_TRUE(call->wait_read_closed());  // the call was cancelled
  }
  // Listen waiting for the node's next message.
  {
    Session s;
    ASSERT_TRUE(s.client);
    {
      MinerManager miner(s.client->block_sender(), 0, {}, s.rt.io.get_executor());
      testing::AsyncGate give_up;
      auto listen = s.rt.spawn(abandoned_at(s.client->listen(miner), give_up));
      // Listen logs an empty message and goes on to read the next one.
      const auto empty_before = log_count("quarn message payload is empty");
      EXPECT_TRUE(s.call->send_raw(""));
      EXPECT_TRUE(log_count_reaches("quarn message payload is empty", empty_before + 1));
      give_up.open();
      ASSERT_TRUE(ready_within(listen));
      EXPECT_EQ(listen.get(), std::optional<bool>(true));
    }
    s.client.reset();
    EXPECT_TRUE(s.call->wait_read_closed());
  }
}

TEST(GrpcClientTest, NodeUrlBecomesTheTarget) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"grpc://127.0.0.1:7110", "127.0.0.1:7110"},
      {"grpc://node.example:16110/", "node.example:16110"},
      {"grpc://localhost", "localhost:80"},
      {"http://[::1]:7110", "[::1]:7110"},
      {"grpc://10.0.0.1:65535", "10.0.0.1:65535"},
  };
  for (const auto& [url, target] : good) {
    auto t = node_target_from_url(url);
    ASSERT_TRUE(t.ok()) << url;
    EXPECT_EQ(*t, target);
  }
  for (const std::string url : {"127.0.0.1:7110", "grpc://", "grpc://:7110", "grpc://host:65536", "grpc://host:99999",
                                "grpc://host:7x", "grpc://ho st:1", "://host:1", "grpc://[::1"}) {
    auto t = node_target_from_url(url);
    ASSERT_FALSE(t.ok()) << url;
    EXPECT_EQ(t.error().message, "invalid URI: " + url);
  }
}

}  // namespace
}  // namespace brenlow
