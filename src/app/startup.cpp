/*
 * Takes the program from its arguments to the running reconnect loop. Options come from the
 * command line or the interactive setup, are completed in place, and are then turned back into an
 * argument list that is parsed again for the plugins. Logging starts only after that, so earlier
 * failures travel in the returned error or go straight to stderr. The plugins, options and fee
 * state are locals of the main coroutine, which stays suspended while the loop runs.
 */
#include "app/startup.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/banner.h"
#include "app/client_run.h"
#include "app/dev_fee.h"
#include "app/interactive_setup.h"
#include "app/plugin_manager.h"
#include "common/log.h"
#include "common/log_setup.h"
#include "common/os_error.h"
#include "miner/block_stats.h"

namespace brenlow {

// Rewrites the options in place and stops at the first failure. Afterwards quarn_address holds a
// full URL with its scheme, and num_threads has a value.
Result<void, AppError> complete_options(CliOptions& o) {
  if (!validate_mining_address(o.mining_address).ok()) {
    return AppError::invalid_input("Mining address must start with 'quarn:' and have a valid address");
  }
  if (o.stratum_server) {
    if (!o.stratum_worker) return AppError::invalid_input("Stratum worker name is required when using a stratum pool");
    o.quarn_address = "stratum+tcp://" + *o.stratum_server + ":" + std::to_string(o.stratum_port.value_or(6969)) +
                      "/" + *o.stratum_worker;
  } else {
    if (o.quarn_address.empty()) o.quarn_address = "127.0.0.1";
    // This test must come before the one for a bare colon, since "://" contains a colon too.
    if (o.quarn_address.find("://") != std::string::npos) {
      // used unchanged, whatever the scheme
    } else if (o.quarn_address.find(':') != std::string::npos) {
      o.quarn_address = "grpc://" + o.quarn_address;
    } else {
      const std::uint16_t port = o.port ? *o.port : (o.testnet ? 7210 : 7110);
      o.quarn_address = "grpc://" + o.quarn_address + ":" + std::to_string(port);
    }
  }
  if (!o.num_threads) o.num_threads = 0;
  return {};
}

// The first item stands in for the program name. Disabling a GPU family sends only its disable
// flag and leaves out its other settings.
std::vector<std::string> build_plugin_arguments(const CliOptions& o) {
  std::vector<std::string> a = {"brenlow-miner", "--mining-address", o.mining_address};
  if (o.cuda_disable) {
    a.push_back("--cuda-disable");
  } else {
    a.push_back("--cuda-workload=" + std::to_string(o.cuda_workload));
    if (o.cuda_device) a.push_back("--cuda-device=" + *o.cuda_device);
    // Unset clocks and power limits are sent as "0", while an unset device is left out.
    a.push_back("--cuda-lock-core-clocks=" + o.cuda_lock_core_clocks.value_or("0"));
    a.push_back("--cuda-lock-mem-clocks=" + o.cuda_lock_mem_clocks.value_or("0"));
    a.push_back("--cuda-power-limits=" + o.cuda_power_limits.value_or("0"));
    if (o.cuda_no_blocking_sync) a.push_back("--cuda-no-blocking-sync");
    if (o.cuda_workload_absolute) a.push_back("--cuda-workload-absolute");
    a.push_back("--cuda-nonce-gen=" + o.cuda_nonce_gen);
  }
  if (o.opencl_amd_disable) {
    a.push_back("--opencl-amd-disable");
  } else {
    a.push_back("--opencl-workload=" + std::to_string(o.opencl_workload));
    if (o.opencl_device) a.push_back("--opencl-device=" + *o.opencl_device);
    if (o.opencl_platform) a.push_back("--opencl-platform=" + *o.opencl_platform);
    if (o.opencl_no_amd_binary) a.push_back("--opencl-no-amd-binary");
    if (o.opencl_workload_absolute) a.push_back("--opencl-workload-absolute");
    a.push_back("--opencl-nonce-gen=" + o.opencl_nonce_gen);
  }
  return a;
}

// The separator goes before each item but the first, so an empty list gives "[]".
std::string debug_list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s += ", ";
    s += quoted_text(items[i]);
  }
  return s + "]";
}

asio::awaitable<AppError> async_main(std::vector<std::string> args, asio::any_io_executor runtime) {
  const std::vector<std::string> plugin_paths = discover_plugins();
  CommandLineDefinition definition = make_command_line_definition();
  define_command_line(definition);
  PluginManager plugins;
  // The definition is moved through each plugin in turn and comes back for the next, so the
  // arguments are parsed only after the last plugin has loaded.
  for (const auto& path : plugin_paths) definition = plugins.load_plugin(path, std::move(definition));

  CliOptions options;
  {
    // Any parse failure, help and version requests included, leads to the setup instead.
    auto parsed = parse_command_line(definition, args);
    if (parsed.ok()) {
      auto read = read_command_line(*parsed);
      // Arguments that parse but cannot be read into options end start-up; they do not lead to the
      // setup.
      if (!read.ok()) co_return AppError::with_debug(read.error().message, read.error().debug_text());
      options = std::move(*read);
    } else {
      auto answers = run_interactive_setup(plugin_paths);
      if (!answers.ok()) co_return std::move(answers).error();
      options = std::move(*answers);
    }
  }
  // A parsed command line can still lack an address. The answers then replace the options as a
  // whole, dropping what the command line had set.
  if (options.mining_address.empty() || (!options.stratum_server && options.quarn_address.empty())) {
    auto answers = run_interactive_setup(plugin_paths);
    if (!answers.ok()) co_return std::move(answers).error();
    options = std::move(*answers);
  }
  if (auto completed = complete_options(options); !completed.ok()) co_return std::move(completed).error();

  const std::vector<std::string> plugin_arguments = build_plugin_arguments(options);
  // A fresh definition, without anything the plugins added to the first one.
  CommandLineDefinition own = make_command_line_definition();
  define_command_line(own);
  auto matches = parse_command_line(own, plugin_arguments);
  if (!matches.ok()) {
    // Ends the process at once: the runtime's threads are running, so no static teardown.
    std::fprintf(stderr, "%s\n", matches.error().message.c_str());
    // _Exit need not flush stdio buffers, so the message is flushed first.
    std::fflush(stderr);
    std::_Exit(2);
  }
  const std::uint64_t gpu_workers = plugins.process_options(*matches);

  if (auto logging = log::init_logging(options.debug ? log::Level::Debug : log::Level::Info); !logging.ok()) {
    co_return AppError::with_debug(logging.error().message, logging.error().debug_text());
  }
  print_banner(options);

  // Either kind of worker is enough: one GPU worker with zero CPU threads passes.
  if (gpu_workers == 0 && options.num_threads.value_or(0) == 0) {
    log::error(targets::app, "No workers specified. Please specify at least one worker (CPU or GPU).");
    log::error(targets::app, "CUDA disable: {}, OpenCL AMD disable: {}", options.cuda_disable,
               options.opencl_amd_disable);
    log::error(targets::app, "Plugins detected: {}", debug_list(plugin_paths));
    log::error(targets::app, "Arguments passed to PluginManager: {}", debug_list(plugin_arguments));
    log::error(targets::app, "Recommendation: Enable debug logging (--debug) to inspect PluginManager behavior.");
    co_return AppError::text("No workers specified");
  }

  (void)BlockStats::global();
  spawn_block_stats_reporter();
  DevFee fee(options.mining_address);
  const ClientRunContext context{default_client_connectors(), runtime};
  co_await reconnect_loop(std::move(fee), options, plugins, context);
  // The return type has no success value, so even a loop that ends normally is reported as an
  // error.
  co_return AppError::text("reconnect loop ended");
}

}  // namespace brenlow
