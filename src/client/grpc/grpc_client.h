#pragma once
// The node client: one client run's connection to a Quarn node over the node's single
// bidirectional gRPC call "/protowire.RPC/MessageStream", carried as raw buffers and
// decoded by our own codec so that its errors keep their texts.
//
// Messages to the node pass through a bounded outgoing channel (capacity 2) whose
// receiver is the call's writer task; found blocks arrive from the workers on the
// found-block channel (capacity 1) and are turned into SubmitBlockRequests by the
// forwarder task. Releasing the client stops its tasks, cancels the call and closes the
// connection.
#include <grpcpp/support/status.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/async_channel.h"
#include "client/mining_client.h"
#include "client/task.h"
#include "common/result.h"
#include "miner/found_block.h"
#include "protowire.pb.h"

namespace brenlow {

inline constexpr std::string_view kMessageStreamMethod = "/protowire.RPC/MessageStream";
inline constexpr std::size_t kOutgoingMessageCapacity = 2;
inline constexpr std::chrono::seconds kMinedBlocksReportPeriod{10};
// The extra data of every template request: the program's version.
inline constexpr std::string_view kTemplateExtraData = "3.0.0";

// A found block on its way to the node as a SubmitBlockRequest: its header and the template's
// body, which the writer puts in the request as they are.
struct BlockSubmission {
  WorkTemplate::Block block;
  bool allow_non_daa_blocks = false;
};
// What the call's writer takes from the outgoing channel, in order.
using OutgoingMessage = std::variant<protowire::QuarndMessage, BlockSubmission>;

// The gRPC target ("host:port") of a node URL such as "grpc://127.0.0.1:7110". Any
// scheme is accepted and selects nothing; without a port the target gets port 80.
// Fails with "invalid URI: ..." when the URL does not parse.
Result<std::string> node_target_from_url(std::string_view url);

// The error of a failed gRPC status: "gRPC status {code name}: {message}".
Error grpc_status_error(const grpc::Status& status);

class GrpcClient final : public MiningClient {
 public:
  // Connects to the node at `node_url`, queues GetInfoRequest, opens the message stream
  // and starts the forwarder. Logs nothing; a failure leaves no task behind. The client's
  // tasks run on the executor of the awaiting coroutine. `report_period` is for tests.
  static asio::awaitable<Result<std::unique_ptr<GrpcClient>>> connect(
      std::string node_url, std::string mining_address, bool mine_when_not_synced,
      std::chrono::steady_clock::duration report_period = kMinedBlocksReportPeriod);

  ~GrpcClient() override;

  // Nothing to do: the node's subscription is made by listen.
  asio::awaitable<Status> register_client() override;

  // Reads the node's messages one at a time until the node ends the stream (success) or
  // the stream or a handler fails (error).
  asio::awaitable<Status> listen(MinerManager& miner) override;

  FoundBlockSender block_sender() override;

  struct Call;  // the gRPC call and the queue thread that drives it
  // Connect and listen run on a strand of their own, whatever executor they are awaited on.
  using Strand = asio::strand<asio::any_io_executor>;

 private:
  GrpcClient() = default;

  static asio::awaitable<Result<std::unique_ptr<GrpcClient>>> connect_on(
      Strand strand, asio::any_io_executor executor, std::string node_url, std::string mining_address,
      bool mine_when_not_synced, std::chrono::steady_clock::duration report_period);
  asio::awaitable<Status> listen_on(MinerManager& miner);

  asio::awaitable<Status> request_block_template();
  asio::awaitable<Status> send(protowire::QuarndMessage message);

  std::shared_ptr<Call> call_;
  AsyncSender<OutgoingMessage> outgoing_;
  FoundBlockSender found_blocks_;
  TaskHandle writer_;
  TaskHandle forwarder_;
  std::shared_ptr<std::atomic<std::uint64_t>> mined_blocks_;
  std::string mining_address_;
  bool mine_when_not_synced_ = false;
  TaskHandle reporter_;
  asio::any_io_executor executor_;  // of the awaiting coroutine: the tasks' strands are made from it
  std::optional<Strand> strand_;
  std::chrono::steady_clock::duration report_period_ = kMinedBlocksReportPeriod;
};

}  // namespace brenlow
