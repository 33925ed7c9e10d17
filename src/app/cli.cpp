/*
 * Turns the program's arguments into typed options in three steps. The options are first described
 * as data in a CommandLineDefinition, which can be extended before parsing; parse_command_line
 * then registers each description with CLI11 and collects the texts in ArgMatches under the
 * option's id; read_command_line finally converts those texts into CliOptions. The id strings tie
 * the steps together, so they must be spelt alike in the definition and in the reading code.
 * Failures in the last two steps come back as CliError values.
 */
#include "app/cli.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/os_error.h"

namespace brenlow {

namespace {

constexpr std::string_view kNonceGenHelp =
    "The random method used to generate nonces. Options: (i) xoshiro (ii) lean [default: lean]";

OptionDesc flag(std::string id, char short_name, std::string help) {
  OptionDesc d;
  // Copied before the next line moves id away. The long name is therefore the id unless a caller
  // changes it afterwards.
  d.long_name = id;
  d.id = std::move(id);
  d.short_name = short_name;
  d.help = std::move(help);
  return d;
}

// Starts from flag() and adds what a value option needs. With def left out, an option that is not
// given has no value at all, and ArgMatches::value_of returns nullopt for it.
OptionDesc value(std::string id, char short_name, std::string value_name, std::string help,
                 OptionCheck check = OptionCheck::None, std::optional<std::string> def = std::nullopt) {
  OptionDesc d = flag(std::move(id), short_name, std::move(help));
  d.value_name = std::move(value_name);
  d.check = check;
  d.default_value = std::move(def);
  return d;
}

// Accepts decimal digits with at most one leading '+', and leading zeros, so "+0080" gives 80. A
// sign alone, a minus or a space is an invalid digit. For 16 bits, "65535" passes and "65536" is
// too large, and "70000x" is reported as too large because the limit is passed before the 'x' is
// reached.
template <typename T>
Result<T> parse_unsigned(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error("invalid digit found in string");
  // Digits are checked and accumulated left to right; the first problem met is reported.
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    // Cannot wrap for the 16-bit and 32-bit types used here: v is at most 4294967295 before this
    // step, so the result is at most 42949672959. A 64-bit T could wrap before the limit check
    // below sees it.
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > std::numeric_limits<T>::max()) return Error("number too large to fit in target type");
  }
  return static_cast<T>(v);
}

// CLI11 reads "--name=" like "--name" and then takes the next argument as the value,
// and lets a flag take "=true". So the joined form is resolved before CLI11 sees it: a
// value option's value is exactly the text after "=", and a flag with "=" is refused.
// The argument that follows a value option written without "=" is its value, never an
// option, so it passes untouched.
Result<std::vector<std::string>, CliError> split_joined_values(const CommandLineDefinition& definition,
                                                               const std::vector<std::string>& args) {
  auto by_long = [&](std::string_view name) -> const OptionDesc* {
    for (const auto& o : definition.options)
      if (o.long_name == name) return &o;
    return nullptr;
  };
  auto by_short = [&](char name) -> const OptionDesc* {
    for (const auto& o : definition.options)
      if (o.short_name == name) return &o;
    return nullptr;
  };
  std::vector<std::string> out;
  out.reserve(args.size() + 4);
  // True when the previous argument was a value option still waiting for its value. The next
  // argument is then copied as it is, even if it begins with a dash or contains '='.
  bool value_next = false;
  // Starts at 1 because args[0] is the program name.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (value_next) {
      value_next = false;
      out.push_back(arg);
    } else if (arg == "--") {
      // The "--" itself and everything after it are copied unread, so joined forms there are not
      // split.
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    } else if (arg.size() > 2 && arg.starts_with("--")) {
      const auto eq = arg.find('=');
      // For "--port=7110", eq is 6, so the name is the 4 characters from position 2, "port", and
      // the value starts at position 7.
      const std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? arg.npos : eq - 2);
      const OptionDesc* desc = by_long(name);
      if (desc == nullptr) {
        out.push_back(arg);  // unknown, help or version: CLI11 reports it
      } else if (eq == std::string::npos) {
        out.push_back(arg);
        value_next = !desc->is_flag();
      } else if (desc->is_flag()) {
        return CliError{CliError::Kind::Parse, "--" + std::string(name) + ": a flag takes no value"};
      } else {
        // One argument becomes two. Only the first '=' splits, so "--stratum-password=a=b" keeps
        // "a=b" as its value, and an empty value still gets an argument of its own instead of
        // swallowing the next one.
        out.push_back("--" + std::string(name));
        out.push_back(arg.substr(eq + 1));
      }
    } else {
      // A cluster of short names: flags, then at most one value option, whose value is
      // the rest of the cluster or else the next argument.
      if (arg.size() > 1 && arg[0] == '-') {
        // "-dt" passes the flag d and ends on the value option t, so the next argument is its
        // value; in "-dt4" the value is the "4" already there, so value_next stays false. An
        // unknown letter ends the scan and leaves the argument for CLI11 to judge.
        for (std::size_t j = 1; j < arg.size(); ++j) {
          const OptionDesc* desc = by_short(arg[j]);
          if (desc == nullptr) break;
          if (!desc->is_flag()) {
            value_next = j + 1 == arg.size();
            break;
          }
        }
      }
      out.push_back(arg);
    }
  }
  return out;
}

}  // namespace

// The pointer leads into the options vector, so adding an option may invalidate it.
const OptionDesc* CommandLineDefinition::find(std::string_view id) const noexcept {
  for (const auto& o : options)
    if (o.id == id) return &o;
  return nullptr;
}

// Sets only the name; define_command_line adds the version, the description and the options.
CommandLineDefinition make_command_line_definition() {
  CommandLineDefinition d;
  d.name = std::string(kProgramName);
  return d;
}

// Appends to the list without clearing it. A second call on the same definition would repeat each
// name, and CLI11 refuses repeated names when parse_command_line registers them. An id that does
// not match the one in read_command_line raises no error for a flag: the flag just reads as false.
void define_command_line(CommandLineDefinition& d) {
  d.version = std::string(kProgramVersion);
  d.about = std::string(kProgramAbout);
  auto& o = d.options;
  {
    OptionDesc a = value("mining-address", 'a', "MINING_ADDRESS",
                         "The Quarn address for the miner reward (must start with 'quarn:')",
                         OptionCheck::MiningAddress);
    // Makes CLI11 refuse a command line without the address, before read_command_line runs.
    a.required = true;
    o.push_back(std::move(a));
  }
  o.push_back(flag("debug", 'd', "Enable debug logging level"));
  o.push_back(value("quarn-address", 's', "QUARN_ADDRESS",
                    "The IP of the quarn instance (used when not connecting to a stratum pool)",
                    OptionCheck::None, "127.0.0.1"));
  // The help names the usual ports, but no default is stored, so the port stays nullopt when not
  // given and code using the options can tell the difference.
  o.push_back(value("port", 'p', "PORT", "Quarnd port [default: Mainnet = 7110, Testnet = 7210]", OptionCheck::U16));
  o.push_back(flag("testnet", 0, "Use testnet instead of mainnet [default: false]"));
  {
    OptionDesc t = value("num-threads", 't', "NUM_THREADS", "Amount of CPU miner threads to launch [default: 0]",
                         OptionCheck::U16);
    // The user types --threads, while the value is stored and looked up under the id
    // "num-threads".
    t.long_name = "threads";
    o.push_back(std::move(t));
  }
  {
    OptionDesc m = flag("mine-when-not-synced", 0, "Mine even when quarn says it is not synced");
    m.long_help =
        "Mine even when quarn says it is not synced, only useful when passing "
        "`--allow-submit-block-when-not-synced` to quarn [default: false]";
    o.push_back(std::move(m));
  }
  o.push_back(value("stratum-server", 0, "STRATUM_SERVER",
                    "Stratum pool server address (e.g., " + std::string(kExamplePoolHost) + ")"));
  o.push_back(value("stratum-port", 0, "STRATUM_PORT", "Stratum pool port [default: 6969]", OptionCheck::U16));
  o.push_back(value("stratum-worker", 0, "STRATUM_WORKER", "Worker name for the stratum pool (e.g., worker1)"));
  o.push_back(value("stratum-password", 0, "STRATUM_PASSWORD", "Password for the stratum pool (optional)"));
  o.push_back(flag("cuda-disable", 0, "Disable CUDA workers"));
  o.push_back(value("cuda-device", 0, "CUDA_DEVICE", "Which CUDA GPUs to use [default: all]"));
  o.push_back(value("cuda-lock-core-clocks", 0, "CUDA_LOCK_CORE_CLOCKS", "Lock core clocks eg: ,1200, [default: 0]"));
  o.push_back(value("cuda-lock-mem-clocks", 0, "CUDA_LOCK_MEM_CLOCKS", "Lock mem clocks eg: ,810, [default: 0]"));
  o.push_back(value("cuda-power-limits", 0, "CUDA_POWER_LIMITS", "Lock power limits eg: ,150, [default: 0]"));
  o.push_back(flag("cuda-no-blocking-sync", 0,
                   "Actively wait for result. Higher CPU usage, but less red blocks. Can have lower workload."));
  o.push_back(flag("cuda-workload-absolute", 0,
                   "The values given by workload are not ratio, but absolute number of nonces [default: false]"));
  // The default has to be here because read_command_line treats this option as required; without
  // it, each run that leaves the option out would fail. The same holds for the node address, the
  // OpenCL generator and both workloads.
  o.push_back(value("cuda-nonce-gen", 0, "CUDA_NONCE_GEN", std::string(kNonceGenHelp), OptionCheck::NonceGenMethod,
                    "lean"));
  o.push_back(flag("opencl-amd-disable", 0, "Disables AMD mining (does not override opencl-enable)"));
  o.push_back(value("opencl-device", 0, "OPENCL_DEVICE", "Which OpenCL GPUs to use on a specific platform"));
  o.push_back(
      value("opencl-platform", 0, "OPENCL_PLATFORM", "Which OpenCL platform to use (limited to one per executable)"));
  o.push_back(flag("opencl-no-amd-binary", 0, "Disable fetching of precompiled AMD kernel (if exists)"));
  o.push_back(flag("opencl-workload-absolute", 0,
                   "The values given by workload are not ratio, but absolute number of nonces in OpenCL [default: "
                   "false]"));
  o.push_back(value("opencl-nonce-gen", 0, "OPENCL_NONCE_GEN", std::string(kNonceGenHelp),
                    OptionCheck::NonceGenMethod, "lean"));
  o.push_back(value("cuda-workload", 0, "CUDA_WORKLOAD",
                    "Ratio of nonces to GPU possible parallel run for CUDA [default: 128]", OptionCheck::U32, "128"));
  o.push_back(value("opencl-workload", 0, "OPENCL_WORKLOAD",
                    "Ratio of nonces to GPU possible parallel run for OpenCL [default: 128]", OptionCheck::U32,
                    "128"));
}

Result<std::uint16_t> parse_u16(std::string_view text) { return parse_unsigned<std::uint16_t>(text); }
Result<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }

// Looks only at the prefix and at whether something follows it: "quarn:" alone has 6 characters
// and is refused, while "quarn:x" passes. The address itself is not decoded here.
Status validate_mining_address(std::string_view v) {
  if (v.size() > 6 && v.substr(0, 6) == "quarn:") return {};
  return Error("Mining address must start with 'quarn:' and have a valid address");
}

// Runs the same parser that read_command_line uses and drops the number, so the check and the
// later conversion cannot disagree.
Status validate_u16(std::string_view v) {
  auto r = parse_u16(v);
  if (!r.ok()) return std::move(r).error();
  return {};
}

Status validate_u32(std::string_view v) {
  auto r = parse_u32(v);
  if (!r.ok()) return std::move(r).error();
  return {};
}

Status validate_nonce_gen_method(std::string_view v) {
  if (v == "lean" || v == "xoshiro") return {};
  return Error("Nonce generation method must be 'xoshiro' or 'lean'");
}

// Ties the check named in a description to its function; None accepts any text.
Status run_option_check(OptionCheck check, std::string_view v) {
  switch (check) {
    case OptionCheck::None: return {};
    case OptionCheck::MiningAddress: return validate_mining_address(v);
    case OptionCheck::U16: return validate_u16(v);
    case OptionCheck::U32: return validate_u32(v);
    case OptionCheck::NonceGenMethod: return validate_nonce_gen_method(v);
  }
  return {};
}

std::string CliError::debug_text() const {
  std::string_view kind_name = "Parse";
  switch (kind) {
    case Kind::Parse: kind_name = "Parse"; break;
    case Kind::MissingRequiredArgument: kind_name = "MissingRequiredArgument"; break;
    case Kind::ValueValidation: kind_name = "ValueValidation"; break;
  }
  return "CliError { kind: " + std::string(kind_name) + ", message: " + quoted_text(message) + " }";
}

// Returns a copy, and returns a stored default just like a given value. find_value gives a pointer
// into the map instead, which must not outlive this object.
std::optional<std::string> ArgMatches::value_of(std::string_view id) const {
  auto it = values_.find(id);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

const std::string* ArgMatches::find_value(std::string_view id) const {
  auto it = values_.find(id);
  return it == values_.end() ? nullptr : &it->second;
}

bool ArgMatches::is_present(std::string_view id) const {
  auto it = given_.find(id);
  return it != given_.end() && it->second;
}

void ArgMatches::set_value(std::string id, std::string value, bool given) {
  // Has to come first, since the next line moves id away.
  given_[id] = given;
  values_[std::move(id)] = std::move(value);
}

void ArgMatches::set_flag(std::string id) { given_[std::move(id)] = true; }

// Registers each description with CLI11, resolves joined values, parses, and copies the outcome
// into an ArgMatches. The checks run inside the parse, so a bad number or address already fails
// here and not in read_command_line.
Result<ArgMatches, CliError> parse_command_line(const CommandLineDefinition& definition,
                                                const std::vector<std::string>& args) {
  // CLI11 reports through exceptions; they end here and become an error value.
  try {
    CLI::App app{definition.about, definition.name};
    if (!definition.version.empty()) app.set_version_flag("-V,--version", definition.version);
    // Pairs each description with its CLI11 option, so that the results can be read back without
    // looking names up. The option pointers belong to app and the descriptions to definition, and
    // both outlive this list.
    std::vector<std::pair<const OptionDesc*, CLI::Option*>> bound;
    for (const auto& desc : definition.options) {
      std::string names;
      // Gives CLI11 a list such as "-t,--threads"; a short name of 0 means there is none.
      if (desc.short_name != 0) names = std::string("-") + desc.short_name + ",";
      names += "--" + desc.long_name;
      CLI::Option* opt = nullptr;
      if (desc.is_flag()) {
        opt = app.add_flag(names);  // never sees a joined value: split_joined_values refuses it
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      } else {
        opt = app.add_option(names);
        opt->type_name(desc.value_name);
        // Giving a value option twice is an error, whereas a flag may be repeated.
        opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        if (desc.required) opt->required();
        // Only tells the help text what the default is; the value itself is filled in after the
        // parse.
        if (desc.default_value) opt->default_str(*desc.default_value);
        if (desc.check != OptionCheck::None) {
          const OptionCheck check = desc.check;
          opt->check(CLI::Validator(
              [check](std::string& v) -> std::string {
                // CLI11 takes an empty string as a pass and any other text as the reason for the
                // failure.
                auto r = run_option_check(check, v);
                return r.ok() ? std::string() : r.error().message;
              },
              ""));
        }
      }
      opt->description(desc.help);
      bound.emplace_back(&desc, opt);
    }
    auto split = split_joined_values(definition, args);
    if (!split.ok()) return std::move(split).error();
    std::vector<std::string> rest(split->rbegin(), split->rend());  // CLI11 takes them reversed
    app.parse(rest);

    ArgMatches m;
    for (const auto& [desc, opt] : bound) {
      const bool given = opt->count() > 0;
      if (desc->is_flag()) {
        if (given) m.set_flag(desc->id);
      } else if (given && !opt->results().empty()) {
        m.set_value(desc->id, opt->results().back(), true);
      } else if (desc->default_value) {
        // Stored as not given, so is_present stays false. An option with neither a value nor a
        // default is left out of m altogether.
        m.set_value(desc->id, *desc->default_value, false);
      }
    }
    return m;
  } catch (const CLI::Error& e) {
    // CLI11 also throws for --help and --version, so those requests leave through here as well,
    // with the exception's text as the message.
    return CliError{CliError::Kind::Parse, e.what()};
  } catch (const std::exception& e) {
    return CliError{CliError::Kind::Parse, e.what()};
  }
}

// Converts the stored texts into typed fields and stops at the first failure, so the order of the
// reads decides which error is reported. Matches from parse_command_line have already passed the
// same number checks; matches filled by hand through set_value meet them first here.
Result<CliOptions, CliError> read_command_line(const ArgMatches& m) {
  CliOptions o;
  // These helpers return the error, and nullopt means success, which is why each caller returns
  // when the optional holds something.
  auto required = [&](std::string_view id, std::string& out) -> std::optional<CliError> {
    auto v = m.value_of(id);
    if (!v) {
      return CliError{CliError::Kind::MissingRequiredArgument,
                      "The following required argument was not provided: " + std::string(id)};
    }
    out = std::move(*v);
    return std::nullopt;
  };
  auto invalid = [](std::string_view id, const Error& e) {
    return CliError{CliError::Kind::ValueValidation, "Invalid value for " + std::string(id) + ": " + e.message};
  };
  // A missing option is no error and leaves out untouched; only a text that is not a valid 16-bit
  // number fails.
  auto opt_u16 = [&](std::string_view id, std::optional<std::uint16_t>& out) -> std::optional<CliError> {
    auto v = m.value_of(id);
    if (!v) return std::nullopt;
    auto n = parse_u16(*v);
    if (!n.ok()) return invalid(id, n.error());
    out = *n;
    return std::nullopt;
  };
  // Unlike opt_u16, a missing value is an error here, so the option must have been given or carry
  // a default.
  auto req_u32 = [&](std::string_view id, std::uint32_t& out) -> std::optional<CliError> {
    auto v = m.value_of(id);
    if (!v) {
      return CliError{CliError::Kind::MissingRequiredArgument,
                      "The following required argument was not provided: " + std::string(id)};
    }
    auto n = parse_u32(*v);
    if (!n.ok()) return invalid(id, n.error());
    out = *n;
    return std::nullopt;
  };
  // Keeps a missing option as nullopt, distinct from one whose value is an empty string.
  auto text = [&](std::string_view id) { return m.value_of(id); };

  if (auto e = required("mining-address", o.mining_address)) return *e;
  o.debug = m.is_present("debug");
  if (auto e = required("quarn-address", o.quarn_address)) return *e;
  if (auto e = opt_u16("port", o.port)) return *e;
  o.testnet = m.is_present("testnet");
  if (auto e = opt_u16("num-threads", o.num_threads)) return *e;
  o.mine_when_not_synced = m.is_present("mine-when-not-synced");
  o.stratum_server = text("stratum-server");
  if (auto e = opt_u16("stratum-port", o.stratum_port)) return *e;
  o.stratum_worker = text("stratum-worker");
  o.stratum_password = text("stratum-password");
  o.cuda_disable = m.is_present("cuda-disable");
  o.cuda_device = text("cuda-device");
  o.cuda_lock_core_clocks = text("cuda-lock-core-clocks");
  o.cuda_lock_mem_clocks = text("cuda-lock-mem-clocks");
  o.cuda_power_limits = text("cuda-power-limits");
  o.cuda_no_blocking_sync = m.is_present("cuda-no-blocking-sync");
  o.cuda_workload_absolute = m.is_present("cuda-workload-absolute");
  if (auto e = required("cuda-nonce-gen", o.cuda_nonce_gen)) return *e;
  o.opencl_amd_disable = m.is_present("opencl-amd-disable");
  o.opencl_device = text("opencl-device");
  o.opencl_platform = text("opencl-platform");
  o.opencl_no_amd_binary = m.is_present("opencl-no-amd-binary");
  o.opencl_workload_absolute = m.is_present("opencl-workload-absolute");
  if (auto e = required("opencl-nonce-gen", o.opencl_nonce_gen)) return *e;
  if (auto e = req_u32("cuda-workload", o.cuda_workload)) return *e;
  if (auto e = req_u32("opencl-workload", o.opencl_workload)) return *e;
  return o;
}

}  // namespace brenlow
