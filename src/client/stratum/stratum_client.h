#pragma once
// The pool client: one stratum connection to a pool, driven through MiningClient.
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/mining_client.h"
#include "client/stratum/line_channel.h"
#include "client/stratum/pool_target.h"
#include "client/stratum/share_stats.h"
#include "client/stratum/stratum_connection.h"
#include "client/stratum/stratum_messages.h"
#include "common/result.h"
#include "miner/found_block.h"

namespace brenlow {

class MinerManager;

inline constexpr std::size_t kStratumLineChannelCapacity = 100;
inline constexpr int kStratumConnectAttempts = 5;
inline constexpr std::string_view kStratumUserAgent = "brenlow-miner/3.0.0";
// Sent in mining.authorize when the user gave no password.
inline constexpr std::string_view kStratumPasswordPlaceholder = "x";
inline constexpr std::chrono::seconds kReportedBlocksResetPeriod{600};
// Duplicate-share replies since the last accepted share beyond which the connection ends.
inline constexpr std::uint64_t kMaxDuplicateShares = 50;

// Connection settings that only tests change.
struct StratumConnectSettings {
  // The wait after the n-th failed attempt is retry_unit x 2^n.
  std::chrono::milliseconds retry_unit{5000};
  // Runs on the resolver's thread before a host name is looked up.
  std::function<void()> lookup_hook;
};

class StratumClient final : public MiningClient {
 public:
  // Connects to `address` ("host:port/worker"; without "/" the worker is
  // "default_worker"), with up to five attempts. Runs on a strand of its own made from the
  // awaiting coroutine's executor, and may be awaited from any thread.
  static asio::awaitable<Result<std::unique_ptr<StratumClient>>> connect(
      std::string address, std::string mining_address, std::optional<std::string> password,
      StratumConnectSettings settings = {});

  ~StratumClient() override;

  asio::awaitable<Status> register_client() override;
  asio::awaitable<Status> listen(MinerManager& miner) override;
  FoundBlockSender block_sender() override;

  // Acts on one line from the pool. Runs on the client's strand.
  Status handle_message(const StratumLine& line, MinerManager& miner);
  Status set_extranonce(std::string_view extranonce, std::uint32_t size);
  Status set_difficulty(float difficulty);

  const std::string& worker() const noexcept { return worker_; }
  const PoolWorkParams& work_params() const noexcept { return work_; }
  std::uint64_t duplicate_count() const noexcept { return duplicate_count_.load(); }

 private:
  struct Tasks;
  StratumClient() = default;

  static asio::awaitable<Result<std::unique_ptr<StratumClient>>> connect_client(
      StratumStrand strand, std::string address, std::string mining_address, std::optional<std::string> password,
      StratumConnectSettings settings);
  asio::awaitable<Status> do_register();
  asio::awaitable<Status> do_listen(MinerManager& miner);
  Status handle_simple_job(const MiningNotifySimple& notify, MinerManager& miner);
  Status hand_job(std::string job_id, const Uint256& header_hash, std::uint64_t timestamp, MinerManager& miner);
  Status handle_result(std::uint32_t id, const StratumResult& result);
  Status handle_error(std::uint32_t id, const StratumError& error);

  std::optional<StratumStrand> strand_;
  std::string mining_address_;
  std::string worker_;
  std::optional<std::string> password_;
  LineSender line_sender_;
  std::shared_ptr<StratumConnection> line_stream_;
  std::shared_ptr<std::atomic<std::uint32_t>> message_id_;
  std::shared_ptr<ShareStats> share_stats_;
  FoundBlockSender share_sender_;
  std::shared_ptr<Tasks> tasks_;
  std::atomic<std::uint64_t> duplicate_count_{0};
  PoolWorkParams work_;
};

// The task that turns found shares into mining.submit requests (one per connection).
asio::awaitable<void> share_sender_task(std::string mining_address, std::string worker, FoundBlockReceiver found,
                                        std::shared_ptr<std::atomic<std::uint32_t>> message_id,
                                        std::shared_ptr<ShareStats> share_stats, LineSender lines);

}  // namespace brenlow
