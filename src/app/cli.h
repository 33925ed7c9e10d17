#pragma once
// The command line: its option descriptions (which plugins may extend), the value
// checks, the parse into matches by option id, and the options record.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace brenlow {

inline constexpr std::string_view kProgramName = "brenlow-miner";
inline constexpr std::string_view kProgramVersion = "3.0.0";
inline constexpr std::string_view kProgramAbout = "A high performance CPU/GPU miner";
// The example pool host of the help text, also the interactive setup's default.
inline constexpr std::string_view kExamplePoolHost = "pool.example.com";

// The value checks an option can carry; plugins pick from the same set.
enum class OptionCheck { None, MiningAddress, U16, U32, NonceGenMethod };

struct OptionDesc {
  std::string id;
  std::string long_name;
  char short_name = 0;     // 0: none
  std::string value_name;  // empty: a flag
  std::optional<std::string> default_value;
  bool required = false;
  OptionCheck check = OptionCheck::None;
  std::string help;
  std::string long_help;  // empty: none

  bool is_flag() const noexcept { return value_name.empty(); }
};

// A command-line definition as plain data; the parser is built from it at parse time.
struct CommandLineDefinition {
  std::string name;
  std::string version;
  std::string about;
  std::vector<OptionDesc> options;

  const OptionDesc* find(std::string_view id) const noexcept;
};

// A definition named "brenlow-miner" without options.
CommandLineDefinition make_command_line_definition();

// Appends the program's 27 options and sets the version and about text.
void define_command_line(CommandLineDefinition& definition);

// The number rule: optional leading "+", then decimal digits only, fitting the type.
Result<std::uint16_t> parse_u16(std::string_view text);
Result<std::uint32_t> parse_u32(std::string_view text);

Status validate_mining_address(std::string_view value);
Status validate_u16(std::string_view value);
Status validate_u32(std::string_view value);
Status validate_nonce_gen_method(std::string_view value);
Status run_option_check(OptionCheck check, std::string_view value);

// An error of the command-line reading, with its kind.
struct CliError {
  enum class Kind { Parse, MissingRequiredArgument, ValueValidation };
  Kind kind = Kind::Parse;
  std::string message;

  std::string debug_text() const;
};

// The parse result, keyed by option id. Values of options that were not given hold
// their default, when they have one.
class ArgMatches {
 public:
  std::optional<std::string> value_of(std::string_view id) const;
  // The same value without a copy; null when none. Valid while the matches live.
  const std::string* find_value(std::string_view id) const;
  // Whether the option (flag or value) was given on the command line.
  bool is_present(std::string_view id) const;

  void set_value(std::string id, std::string value, bool given);
  void set_flag(std::string id);

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::map<std::string, bool, std::less<>> given_;
};

// Parses `args` (args[0] is the program path) with a parser built from `definition`.
// Any failure, a request for help or the version included, is an error; nothing is printed.
Result<ArgMatches, CliError> parse_command_line(const CommandLineDefinition& definition,
                                                const std::vector<std::string>& args);

struct CliOptions {
  std::string mining_address;
  bool debug = false;
  std::string quarn_address = "127.0.0.1";
  std::optional<std::uint16_t> port;
  bool testnet = false;
  std::optional<std::uint16_t> num_threads;
  bool mine_when_not_synced = false;
  std::optional<std::string> stratum_server;
  std::optional<std::uint16_t> stratum_port;
  std::optional<std::string> stratum_worker;
  std::optional<std::string> stratum_password;
  bool cuda_disable = false;
  std::optional<std::string> cuda_device;
  std::optional<std::string> cuda_lock_core_clocks;
  std::optional<std::string> cuda_lock_mem_clocks;
  std::optional<std::string> cuda_power_limits;
  bool cuda_no_blocking_sync = false;
  bool cuda_workload_absolute = false;
  std::string cuda_nonce_gen = "lean";
  bool opencl_amd_disable = false;
  std::optional<std::string> opencl_device;
  std::optional<std::string> opencl_platform;
  bool opencl_no_amd_binary = false;
  bool opencl_workload_absolute = false;
  std::string opencl_nonce_gen = "lean";
  std::uint32_t cuda_workload = 128;
  std::uint32_t opencl_workload = 128;

  bool operator==(const CliOptions&) const = default;
};

Result<CliOptions, CliError> read_command_line(const ArgMatches& matches);

}  // namespace brenlow
