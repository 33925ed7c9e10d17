#pragma once
// The interactive setup: four guided steps on the terminal, a summary and a final
// confirmation; it stands in for the whole command line.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app_error.h"
#include "app/cli.h"
#include "app/prompt.h"
#include "common/result.h"

namespace brenlow {

struct SetupTerminal {
  std::FILE* out;           // the setup's own lines
  Prompter* prompter;       // the questions
  std::uint16_t cpu_count;  // logical CPUs available to the process
  bool colors;              // styles of the setup's own lines
};

Result<CliOptions, AppError> run_interactive_setup(const SetupTerminal& terminal,
                                                   const std::vector<std::string>& plugin_paths);

// On the process's terminal: lines on standard output, prompts on standard error with
// keys from standard input.
Result<CliOptions, AppError> run_interactive_setup(const std::vector<std::string>& plugin_paths);

// The suggested CPU thread count for C CPUs and the two GPU disable flags.
std::uint16_t suggested_cpu_threads(std::uint16_t cpus, bool cuda_disable, bool opencl_amd_disable);

}  // namespace brenlow
