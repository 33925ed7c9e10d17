#pragma once
// Start-up: plugins, the command line or the interactive setup, the completion of the
// options, logging, the banner and the worker check, then the reconnect loop.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "app/app_error.h"
#include "app/cli.h"
#include "common/result.h"

namespace brenlow {

// The mining address rule, the connection address and the thread count default.
Result<void, AppError> complete_options(CliOptions& options);

// The argument list handed to the plugins' option processing.
std::vector<std::string> build_plugin_arguments(const CliOptions& options);

// ["a", "b"]: each item quoted, as the start-up errors show lists.
std::string debug_list(const std::vector<std::string>& items);

// The main task. Returns only when start-up fails.
asio::awaitable<AppError> async_main(std::vector<std::string> args, asio::any_io_executor runtime);

}  // namespace brenlow
