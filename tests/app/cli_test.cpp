/*
 * Checks the miner's command line from the option table to the finished CliOptions. Most tests go
 * through parse(), which builds the definition, matches the arguments against it and reads the
 * matches into options, so a failure in either of the last two steps comes back as the same kind
 * of error. Where that hides too much, a test stops after parse_command_line to see the raw text,
 * calls a single value check, or hands read_command_line matches filled in by hand. Several tests
 * walk the definition itself, so options added to it are covered without a new case.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

namespace brenlow {
namespace {

CommandLineDefinition program_definition() {
  auto d = make_command_line_definition();
  define_command_line(d);
  return d;
}

// Takes the arguments by value because it puts the program's name in front, where the parser
// expects it; test cases therefore list only what a user would type after the name.
Result<CliOptions, CliError> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "brenlow-miner");
  auto m = parse_command_line(program_definition(), args);
  // The matches may be dereferenced only after this check; a parser error is passed on unchanged
  // and the reader never runs.
  if (!m.ok()) return std::move(m).error();
  return read_command_line(*m);
}

TEST(Cli, DefinitionHasTheOptionsInOrder) {
  const auto d = program_definition();
  // Fatal on a mismatch, because the loop below indexes 27 entries and a shorter table would be
  // read past its end.
  ASSERT_EQ(d.options.size(), 27u);
  EXPECT_EQ(d.name, "brenlow-miner");
  EXPECT_EQ(d.version, "3.0.0");
  EXPECT_EQ(d.about, "A high performance CPU/GPU miner");
  // The order is part of the check. A new option needs its id at the right place here, and the
  // count raised both above and in the loop.
  const char* ids[] = {"mining-address", "debug", "quarn-address", "port", "testnet", "num-threads",
                       "mine-when-not-synced", "stratum-server", "stratum-port", "stratum-worker",
                       "stratum-password", "cuda-disable", "cuda-device", "cuda-lock-core-clocks",
                       "cuda-lock-mem-clocks", "cuda-power-limits", "cuda-no-blocking-sync", "cuda-workload-absolute",
                       "cuda-nonce-gen", "opencl-amd-disable", "opencl-device", "opencl-platform",
                       "opencl-no-amd-binary", "opencl-workload-absolute", "opencl-nonce-gen", "cuda-workload",
                       "opencl-workload"};
  for (std::size_t i = 0; i < 27; ++i) EXPECT_EQ(d.options[i].id, ids[i]) << i;
  // Lookup is by id, which can differ from what the user types: the id num-threads is written
  // --threads.
  EXPECT_EQ(d.find("num-threads")->long_name, "threads");
  EXPECT_EQ(d.find("mining-address")->short_name, 'a');
  EXPECT_TRUE(d.find("mining-address")->required);
  EXPECT_EQ(d.find("port")->help, "Quarnd port [default: Mainnet = 7110, Testnet = 7210]");
}

TEST(Cli, OnlyMiningAddressGivesDefaults) {
  auto o = parse({"-a", "quarn:abc"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_EQ(o->mining_address, "quarn:abc");
  EXPECT_EQ(o->quarn_address, "127.0.0.1");
  EXPECT_EQ(o->cuda_nonce_gen, "lean");
  EXPECT_EQ(o->opencl_nonce_gen, "lean");
  EXPECT_EQ(o->cuda_workload, 128u);
  EXPECT_EQ(o->opencl_workload, 128u);
  // One combined check for nine flags: a failure says that some flag was on, not which.
  EXPECT_FALSE(o->debug || o->testnet || o->mine_when_not_synced || o->cuda_disable || o->opencl_amd_disable ||
               o->cuda_no_blocking_sync || o->cuda_workload_absolute || o->opencl_no_amd_binary ||
               o->opencl_workload_absolute);
  // These have no default to fall back on and must stay unset. The port is among them although its
  // help text names a default for each network.
  EXPECT_FALSE(o->port || o->num_threads || o->stratum_server || o->stratum_port || o->stratum_worker ||
               o->stratum_password || o->cuda_device || o->cuda_lock_core_clocks || o->cuda_lock_mem_clocks ||
               o->cuda_power_limits || o->opencl_device || o->opencl_platform);
}

TEST(Cli, ReadsEveryKindOfOption) {
  // Mixes the accepted spellings: long name with "=" or with a separate argument, short name with
  // a separate argument, and the short name joined to its value, as in -t4. The "+" in +8080 is
  // allowed and dropped, and 4294967295 is the largest 32-bit value.
  auto o = parse({"--mining-address=quarn:x1", "-d", "-s", "10.0.0.1", "-p", "+8080", "--testnet", "-t4",
                  "--mine-when-not-synced", "--stratum-server", "pool", "--stratum-port=7000", "--stratum-worker",
                  "w1", "--stratum-password", "pw", "--cuda-device=0,1", "--cuda-workload", "4294967295",
                  "--opencl-nonce-gen", "xoshiro", "--opencl-amd-disable"});
  ASSERT_TRUE(o.ok()) << o.error().message;
  EXPECT_TRUE(o->debug);
  EXPECT_EQ(o->quarn_address, "10.0.0.1");
  EXPECT_EQ(o->port, 8080);
  EXPECT_TRUE(o->testnet);
  EXPECT_EQ(o->num_threads, 4);
  EXPECT_TRUE(o->mine_when_not_synced);
  EXPECT_EQ(o->stratum_server, "pool");
  EXPECT_EQ(o->stratum_port, 7000);
  EXPECT_EQ(o->stratum_worker, "w1");
  EXPECT_EQ(o->stratum_password, "pw");
  EXPECT_EQ(o->cuda_device, "0,1");
  EXPECT_EQ(o->cuda_workload, 4294967295u);
  EXPECT_EQ(o->opencl_nonce_gen, "xoshiro");
  EXPECT_TRUE(o->opencl_amd_disable);
  auto t = parse({"-a", "quarn:x1", "--threads", "4"});
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->num_threads, 4);
}

TEST(Cli, ParseFailures) {
  // From the fourth case on, a valid address comes first, so that the missing address cannot be
  // the reason for the failure. The numeric cases sit one above the limit: 65536 for 16 bits,
  // 4294967296 for 32.
  const std::vector<std::vector<std::string>> cases = {
      {},                                          // required address missing
      {"-a", "quarn:"},                            // 6 bytes only
      {"-a", "QUARN:abc"},                         // case-sensitive prefix
      {"-a", "quarn:x", "--num-threads", "4"},     // the id is no long name
      {"-a", "quarn:x", "-p", "65536"},
      {"-a", "quarn:x", "--cuda-workload", "4294967296"},
      {"-a", "quarn:x", "--cuda-nonce-gen", "Lean"},
      {"-a", "quarn:x", "--opencl-nonce-gen", "leanx"},
      {"-a", "quarn:x", "--help"},
      {"-a", "quarn:x", "-V"},
      {"-a", "quarn:x", "--unknown"},
      {"-a", "quarn:x", "stray"},
      {"-a", "quarn:x", "--debug=false"},                // flags take no value
      {"-a", "quarn:x", "--debug=true"},
      {"-a", "quarn:x", "--testnet=true"},
      {"-a", "quarn:x", "--debug="},
      {"-a", "quarn:x", "-d=true"},
      {"-a", "quarn:x", "--threads=", "-d"},             // an empty number, not the next argument
      {"-a", "quarn:x", "-p", "1", "-p", "2"},           // a value option once only
  };
  for (const auto& c : cases) {
    auto o = parse(c);
    // Only the failure is checked, not its kind or message; the exact texts are compared in
    // ValueChecks.
    EXPECT_FALSE(o.ok()) << testing::PrintToString(c);
  }
}

TEST(Cli, EveryFlagRefusesAJoinedValue) {
  for (const auto& o : program_definition().options) {
    if (!o.is_flag()) continue;
    for (const char* value : {"true", "false", ""}) {
      EXPECT_FALSE(parse({"-a", "quarn:x", "--" + o.long_name + "=" + value}).ok()) << o.long_name << "=" << value;
    }
    // The counterpart to the refusals: the same flag without a value is accepted, so it was the
    // joined value that failed and not the name.
    EXPECT_TRUE(parse({"-a", "quarn:x", "--" + o.long_name}).ok()) << o.long_name;
  }
}

// A value joined with "=" is exactly the text after the first "=", empty included; the
// next argument is never taken in its place.
TEST(Cli, JoinedValueIsTheTextAfterTheEqualsSign) {
  struct Case {
    std::vector<std::string> args;
    // An empty optional means the option was not given, while "" means it was given with an empty
    // value; the cases depend on that difference.
    std::optional<std::string> cuda_device;
    bool debug;
    std::optional<std::string> password;
  };
  // In "-dt", "2" the short names are bundled: d is a flag and t takes the next argument as its
  // value, so debug is on and the thread count is 2.
  const Case cases[] = {
      {{"--cuda-device=", "--debug"}, "", true, {}},
      {{"--cuda-device=", "-d"}, "", true, {}},
      {{"--cuda-device=a=b", "-d"}, "a=b", true, {}},
      {{"--cuda-device=--debug"}, "--debug", false, {}},
      {{"--cuda-device=-d"}, "-d", false, {}},
      {{"--cuda-device", ""}, "", false, {}},
      {{"--cuda-device", "--debug"}, "--debug", false, {}},
      // The argument after a value option written apart is its value, even when it looks
      // like a joined option or a flag with a value.
      {{"--stratum-password", "--cuda-device=", "-d"}, {}, true, "--cuda-device="},
      {{"--stratum-password", "--debug=true"}, {}, false, "--debug=true"},
      {{"-dt", "2", "--stratum-password=--debug=x"}, {}, true, "--debug=x"},
      {{"-t", "2", "--stratum-password="}, {}, false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-a", "quarn:x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = parse(args);
    ASSERT_TRUE(o.ok()) << testing::PrintToString(c.args) << ": " << o.error().message;
    EXPECT_EQ(o->cuda_device, c.cuda_device) << testing::PrintToString(c.args);
    EXPECT_EQ(o->debug, c.debug) << testing::PrintToString(c.args);
    EXPECT_EQ(o->stratum_password, c.password) << testing::PrintToString(c.args);
  }
  // Every value option: "--name=" gives the empty text (or fails its check), never the next argument.
  for (const auto& d : program_definition().options) {
    // Flags take no value, and the address is already given by -a; naming it again would fail as a
    // repeated option and prove nothing about the empty text.
    if (d.is_flag() || d.id == "mining-address") continue;
    auto m = parse_command_line(program_definition(), {"brenlow-miner", "-a", "quarn:x", "--" + d.long_name + "=", "-d"});
    // A checked option refuses the empty text, as validate_u16 does with "", so there are no
    // matches left to look at.
    if (d.check != OptionCheck::None) {
      EXPECT_FALSE(m.ok()) << d.id;
      continue;
    }
    ASSERT_TRUE(m.ok()) << d.id << ": " << m.error().message;
    EXPECT_EQ(m->value_of(d.id), "") << d.id;
    // The -d after the empty value must still count as a flag, which shows that it was not taken
    // as the value.
    EXPECT_TRUE(m->is_present("debug")) << d.id;
  }
}

TEST(Cli, ValueChecks) {
  struct Case {
    Status (*check)(std::string_view);
    const char* value;
    const char* error;  // nullptr: accepted
  };
  // Digits are judged from left to right, so the first problem decides the message: in "99999a"
  // the value passes 65535 before the letter is reached, which gives "too large" and not "invalid
  // digit". A minus sign is an invalid digit even for a 16-bit check, and a lone "+" is reported
  // differently from an empty string.
  const Case cases[] = {
      {validate_mining_address, "quarn:", "Mining address must start with 'quarn:' and have a valid address"},
      {validate_mining_address, "quarn:a", nullptr},
      {validate_mining_address, "Quarn:abc", "Mining address must start with 'quarn:' and have a valid address"},
      {validate_u16, "+8080", nullptr},
      {validate_u16, "65535", nullptr},
      {validate_u16, "65536", "number too large to fit in target type"},
      {validate_u16, "-1", "invalid digit found in string"},
      {validate_u16, " 1", "invalid digit found in string"},
      {validate_u16, "0x10", "invalid digit found in string"},
      {validate_u16, "+", "invalid digit found in string"},
      {validate_u16, "", "cannot parse integer from empty string"},
      {validate_u16, "99999a", "number too large to fit in target type"},
      {validate_u32, "4294967295", nullptr},
      {validate_u32, "4294967296", "number too large to fit in target type"},
      {validate_nonce_gen_method, "lean", nullptr},
      {validate_nonce_gen_method, "xoshiro", nullptr},
      {validate_nonce_gen_method, "Xoshiro", "Nonce generation method must be 'xoshiro' or 'lean'"},
  };
  for (const auto& c : cases) {
    auto r = c.check(c.value);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.value;
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().message, c.error) << c.value;
    }
  }
}

// Fills the matches by hand, without the parser, to reach the reader's own errors. The message
// carries the id num-threads, not the long name threads that a user would type.
TEST(Cli, ReadingErrorsNameTheOptionId) {
  ArgMatches m;
  m.set_value("mining-address", "quarn:x", true);
  m.set_value("quarn-address", "h", false);
  m.set_value("num-threads", "x", true);
  auto r = read_command_line(m);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CliError::Kind::ValueValidation);
  EXPECT_EQ(r.error().message, "Invalid value for num-threads: invalid digit found in string");

  // On a normal run quarn-address falls back to 127.0.0.1. Matches built by hand lack it, and the
  // reader reports that instead of supplying a default itself.
  ArgMatches missing;
  missing.set_value("mining-address", "quarn:x", true);
  auto r2 = read_command_line(missing);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind, CliError::Kind::MissingRequiredArgument);
  EXPECT_EQ(r2.error().message, "The following required argument was not provided: quarn-address");
}

}  // namespace
}  // namespace brenlow
