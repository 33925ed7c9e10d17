#include "app/runtime_threads.h"
#include "app/startup.h"

#include <gtest/gtest.h>

namespace brenlow {
namespace {

TEST(Startup, ConnectionAddress) {
  struct Case {
    const char* node;
    std::optional<std::uint16_t> port;
    bool testnet;
    std::optional<std::string> server, worker;
    std::optional<std::uint16_t> stratum_port;
    const char* expected;
  };
  // Without a port the network decides: 7110, or 7210 on testnet. A port or scheme already in the
  // address wins, so "node:1234" with port 9000 stays at 1234. A stratum server replaces the node
  // address altogether, with 6969 as its default port and the worker name as the path.
  const Case cases[] = {
      {"127.0.0.1", {}, false, {}, {}, {}, "grpc://127.0.0.1:7110"},
      {"127.0.0.1", {}, true, {}, {}, {}, "grpc://127.0.0.1:7210"},
      {"node", 9000, true, {}, {}, {}, "grpc://node:9000"},
      {"", {}, false, {}, {}, {}, "grpc://127.0.0.1:7110"},
      {"node:1234", 9000, true, {}, {}, {}, "grpc://node:1234"},
      {"http://node:1", {}, false, {}, {}, {}, "http://node:1"},
      {"node", {}, false, "pool.test", "w1", {}, "stratum+tcp://pool.test:6969/w1"},
      {"node", {}, false, "pool.test", "w1", 3333, "stratum+tcp://pool.test:3333/w1"},
  };
  for (const auto& c : cases) {
    // Each case needs fresh options because complete_options overwrites quarn_address with the
    // finished URL.
    CliOptions o;
    o.mining_address = "quarn:a";
    o.quarn_address = c.node;
    o.port = c.port;
    o.testnet = c.testnet;
    o.stratum_server = c.server;
    o.stratum_worker = c.worker;
    o.stratum_port = c.stratum_port;
    ASSERT_TRUE(complete_options(o).ok()) << c.expected;
    EXPECT_EQ(o.quarn_address, c.expected);
    // No case sets a thread count, and it has to come out as 0, for node and pool addresses alike.
    EXPECT_EQ(o.num_threads, 0);
  }
}

TEST(Startup, AddressErrors) {
  CliOptions o;
  // The bare prefix is refused: something must follow "quarn:".
  o.mining_address = "quarn:";
  auto r = complete_options(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug,
            "Custom { kind: InvalidInput, error: \"Mining address must start with 'quarn:' and have a valid address\" }");
  // The address is now valid, so the same options get as far as the stratum check, which fails
  // because no worker name is set.
  o.mining_address = "quarn:x";
  o.stratum_server = "pool";
  r = complete_options(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug,
            "Custom { kind: InvalidInput, error: \"Stratum worker name is required when using a stratum pool\" }");
}

TEST(Startup, PluginArguments) {
  CliOptions o;
  o.mining_address = "quarn:a";
  o.cuda_device = "0,1";
  o.cuda_no_blocking_sync = true;
  o.cuda_workload_absolute = true;
  o.opencl_device = "3";
  o.opencl_platform.emplace(1, '2');
  o.opencl_no_amd_binary = true;
  o.opencl_workload_absolute = true;
  o.opencl_workload = 64;
  // Every item, in the order the list is logged when no worker starts.
  EXPECT_EQ(build_plugin_arguments(o),
            (std::vector<std::string>{"brenlow-miner", "--mining-address", "quarn:a", "--cuda-workload=128",
                                      "--cuda-device=0,1", "--cuda-lock-core-clocks=0", "--cuda-lock-mem-clocks=0",
                                      "--cuda-power-limits=0", "--cuda-no-blocking-sync", "--cuda-workload-absolute",
                                      "--cuda-nonce-gen=lean", "--opencl-workload=64", "--opencl-device=3",
                                      "--opencl-platform=2", "--opencl-no-amd-binary", "--opencl-workload-absolute",
                                      "--opencl-nonce-gen=lean"}));
  o.cuda_disable = true;
  o.opencl_amd_disable = true;
  EXPECT_EQ(build_plugin_arguments(o), (std::vector<std::string>{"brenlow-miner", "--mining-address", "quarn:a",
                                                                 "--cuda-disable", "--opencl-amd-disable"}));
  EXPECT_EQ(debug_list({}), "[]");
  const std::vector<std::string> items = {"a\"b", "c"};
  EXPECT_EQ(debug_list(items), R"(["a\"b", "c"])");
}

// The plugin argument list is parsed back with the program's own options: empty values
// must come back empty and must not swallow the argument after them.
TEST(Startup, PluginArgumentsRoundTripEmptyValues) {
  CliOptions o;
  o.mining_address = "quarn:a";
  // An empty string is a set value, distinct from an unset option, and must survive as such.
  o.cuda_device = "";
  o.cuda_lock_core_clocks = "";
  o.cuda_lock_mem_clocks = "";
  o.cuda_power_limits = "";
  o.cuda_no_blocking_sync = true;
  o.cuda_workload_absolute = true;
  o.opencl_device = "";
  o.opencl_platform = "";
  o.opencl_no_amd_binary = true;
  o.opencl_workload_absolute = true;
  // These values differ from the defaults ("lean" and 128), so an argument lost on the way would
  // show up in the comparison.
  o.opencl_nonce_gen = "xoshiro";
  o.cuda_workload = 7;
  const auto arguments = build_plugin_arguments(o);
  auto definition = make_command_line_definition();
  define_command_line(definition);
  auto matches = parse_command_line(definition, arguments);
  ASSERT_TRUE(matches.ok()) << matches.error().message;
  auto back = read_command_line(*matches);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->cuda_device, "");
  EXPECT_TRUE(*back == o) << testing::PrintToString(arguments);
}

TEST(Startup, RuntimeThreadsSetting) {
  // -1 marks text that must be refused. A leading plus sign and leading zeros are accepted,
  // surrounding whitespace is not. 65535 and 65536 sit on either side of the upper limit, and the
  // very long number must fail and not wrap around.
  const std::pair<const char*, int> cases[] = {
      {"1", 1}, {"8", 8}, {"+4", 4}, {"0004", 4}, {"65535", 65535},
      {"", -1}, {"0", -1}, {"+0", -1}, {"-1", -1}, {"+", -1}, {" 4", -1}, {"4 ", -1}, {"\t4", -1},
      {"0x4", -1}, {"4.0", -1}, {"four", -1}, {"65536", -1}, {"99999999999999999999999", -1},
  };
  for (const auto& [value, expected] : cases) {
    auto n = parse_runtime_threads(value);
    if (expected < 0) {
      ASSERT_FALSE(n.ok()) << value;
      // Only the start is compared, since the rest quotes the input and may add a reason.
      EXPECT_TRUE(n.error().message.starts_with("BRENLOW_RUNTIME_THREADS must be a whole number from 1 to 65535, not "))
          << n.error().message;
    } else {
      ASSERT_TRUE(n.ok()) << value << ": " << n.error().message;
      EXPECT_EQ(*n, expected) << value;
    }
  }
  // Zero is a readable number out of range, so no reason follows. Text that is not a number gets
  // one in parentheses, and its line break is shown escaped.
  EXPECT_EQ(parse_runtime_threads("0").error().message,
            "BRENLOW_RUNTIME_THREADS must be a whole number from 1 to 65535, not \"0\"");
  EXPECT_EQ(parse_runtime_threads("x\n").error().message,
            "BRENLOW_RUNTIME_THREADS must be a whole number from 1 to 65535, not \"x\\n\" (invalid digit found in "
            "string)");
}

}  // namespace
}  // namespace brenlow
