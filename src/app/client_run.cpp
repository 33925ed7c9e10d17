#include "app/client_run.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "client/strand_call.h"
#include "common/log.h"
#include "common/log_text.h"
#include "common/os_error.h"
#include "common/style.h"
#include "miner/miner_manager.h"

namespace brenlow {

namespace {
constexpr std::string_view kPoolScheme = "stratum+tcp://";
constexpr std::string_view kNodeScheme = "grpc://";

// A client missing from the build is said once at Error level, not only in the loop's
// Debug record, so a user without --debug learns why nothing connects.
Error missing_client(std::string text) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) log::error(targets::app, "{}", text);
  return Error(std::move(text));
}
const Error kRunAbandoned("client run abandoned");

}  // namespace

asio::awaitable<Status> run_client(std::string mining_address, const CliOptions& options, PluginManager& plugins,
                                   const ClientRunContext& context) {
  // Exceptions end here: a race operand must not throw.
  try {
    const std::string& address = options.quarn_address;
    // The client's coroutines and tasks run on one strand of the runtime; this run (the
    // miner's construction and release included) stays on the calling thread. Every step
    // that runs on the strand gets its cancellation through the strand.
    const auto strand = asio::make_strand(context.runtime);
    std::optional<Result<ClientPtr>> connected;
    if (address.starts_with(kPoolScheme)) {
      if (!context.connectors.stratum) co_return missing_client("The pool client is not part of this build");
      connected = co_await run_on_strand(
          strand, context.connectors.stratum(address.substr(kPoolScheme.size()), mining_address, options.stratum_password));
    } else if (address.starts_with(kNodeScheme)) {
      if (!context.connectors.grpc) co_return missing_client("The node client is not part of this build");
      connected =
          co_await run_on_strand(strand, context.connectors.grpc(address, mining_address, options.mine_when_not_synced));
    } else {
      co_return Error(std::string(kUnknownSchemeError));
    }
    if (!connected->ok()) co_return std::move(*connected).error();
    ClientPtr client = std::move(**connected);
    connected.reset();
    if (!client) co_return Error("client connect gave no client");
    // The run's own cancellation: the timer ended it while the result was on its way back.
    if (co_await this_coro_cancelled()) co_return kRunAbandoned;

    Status registered = co_await run_on_strand(strand, client->register_client());
    if (!registered.ok()) co_return registered;
    if (co_await this_coro_cancelled()) co_return kRunAbandoned;
    FoundBlockSender sender = client->block_sender();
    const std::vector<Plugin*> gpu_plugins = plugins.plugins();
    Status result;
    {
      // Declared after the client, so an abandoned listen releases the miner first.
      MinerManager miner(std::move(sender), options.num_threads, gpu_plugins, context.runtime);
      result = co_await run_on_strand(strand, client->listen(miner));
    }
    client.reset();
    co_return result;
  } catch (const std::exception& e) {
    co_return Error(e.what());
  } catch (...) {
    co_return Error("client run failed");
  }
}

asio::awaitable<void> wait_on_timer(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<PassOutcome> reconnect_pass(DevFee& fee, const CliOptions& options, PluginManager& plugins,
                                            const ClientRunContext& context) {
  using namespace asio::experimental::awaitable_operators;
  auto choice = fee.current_address();
  const auto boundary = std::chrono::steady_clock::now() + choice.wait;
  auto outcome = co_await (run_client(std::move(choice.address), options, plugins, context) ||
                           context.wait_for_boundary(boundary));
  PassOutcome pass = PassOutcome::AddressSwitch;
  if (outcome.index() == 1) {
    log::debug(targets::app, "Address switch triggered");
  } else {
    const Status& closed = std::get<0>(outcome);
    if (closed.ok()) {
      log::debug(targets::app, "Client closed gracefully");
      pass = PassOutcome::ClientClosed;
    } else {
      const Error& error = closed.error();
      // The text may carry what a pool or node sent.
      log::debug(targets::app, "Client closed with error: {}",
                 logged(error.debug.empty() ? quoted_text(error.message) : error.debug));
      pass = PassOutcome::ClientFailed;
    }
    style::print_line(style::paint("Reconnecting...", style::plain(style::Color::BrightBlack)));
  }
  // A plain blocking pause of the main thread; the runtime's threads go on.
  context.pause(std::chrono::milliseconds(100));
  co_return pass;
}

asio::awaitable<void> reconnect_loop(DevFee fee, const CliOptions& options, PluginManager& plugins,
                                     const ClientRunContext& context) {
  for (;;) (void)co_await reconnect_pass(fee, options, plugins, context);
}

}  // namespace brenlow
