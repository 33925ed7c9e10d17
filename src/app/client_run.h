#pragma once
// One client run (connect, register, build the miner, listen, release) and the endless
// reconnect loop around it with the developer-fee schedule.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/cli.h"
#include "app/dev_fee.h"
#include "app/plugin_manager.h"
#include "client/mining_client.h"
#include "common/result.h"

namespace brenlow {

using ClientPtr = std::unique_ptr<MiningClient>;

// The connect operations of the two clients.
struct ClientConnectors {
  // (text after "stratum+tcp://", mining address, pool password)
  std::function<asio::awaitable<Result<ClientPtr>>(std::string, std::string, std::optional<std::string>)> stratum;
  // (whole "grpc://" address, mining address, mine when not synced)
  std::function<asio::awaitable<Result<ClientPtr>>(std::string, std::string, bool)> grpc;
};

// The connectors of the clients built into this program.
ClientConnectors default_client_connectors();

// Waits on a timer of the calling coroutine's executor until `deadline`.
asio::awaitable<void> wait_on_timer(std::chrono::steady_clock::time_point deadline);

struct ClientRunContext {
  ClientConnectors connectors;
  asio::any_io_executor runtime;  // where the miner's hashrate report runs
  // A pass's wait for the fee schedule's next boundary; a test ends it on an event of its own.
  std::function<asio::awaitable<void>(std::chrono::steady_clock::time_point)> wait_for_boundary = &wait_on_timer;
  // The pause after every pass: a plain blocking sleep of the calling thread. A test takes
  // the length it is given instead of sleeping it.
  std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds length) {
    std::this_thread::sleep_for(length);
  };
};

inline constexpr std::string_view kUnknownSchemeError = "Did not recognize pool/grpc address schema";

// One client run for `mining_address`. Never throws; an abandoned run releases the
// miner before the client.
asio::awaitable<Status> run_client(std::string mining_address, const CliOptions& options, PluginManager& plugins,
                                   const ClientRunContext& context);

enum class PassOutcome { AddressSwitch, ClientClosed, ClientFailed };

// One pass of the reconnect loop: the client run races the timer of the next fee boundary.
asio::awaitable<PassOutcome> reconnect_pass(DevFee& fee, const CliOptions& options, PluginManager& plugins,
                                            const ClientRunContext& context);

// Runs passes forever.
asio::awaitable<void> reconnect_loop(DevFee fee, const CliOptions& options, PluginManager& plugins,
                                     const ClientRunContext& context);

}  // namespace brenlow
