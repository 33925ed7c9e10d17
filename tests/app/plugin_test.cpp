/*
 * Tests plugin discovery by file name and directory, then PluginManager's loading, option
 * processing and worker creation, using plugin libraries whose paths come in as macros. A command
 * line definition moves into load_plugin and comes back out, whether or not the load worked,
 * perhaps with an option added. Parsed matches then go to process_options, and
 * collect_worker_specs yields the specs that build workers. Warnings are written to an in-memory
 * stream, so their exact text can be compared.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/plugin_manager.h"

namespace brenlow {
namespace {

namespace fs = std::filesystem;

// Collects what the manager writes as warnings.
struct Captured {
  // buffer and size must stay declared before file: members initialize in order, and
  // open_memstream stores into both, so later initializers would overwrite what it set.
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* file = open_memstream(&buffer, &size);
  ~Captured() {
    // Closing comes before freeing because fclose flushes and may still move the buffer; the
    // stream never frees it, so the destructor has to.
    if (file) fclose(file);
    std::free(buffer);
  }
  std::string text() {
    // buffer and size are current only after a flush. The string is built with the explicit size
    // so that a zero byte inside a warning does not cut it short.
    fflush(file);
    return std::string(buffer, size);
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/brenlow_plugins_XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and not a literal.
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  // The temporary stream closes at the end of the statement, so the file is on disk when touch
  // returns.
  void touch(const std::string& name) { std::ofstream(path / name) << "x"; }
};

CommandLineDefinition program_definition() {
  auto d = make_command_line_definition();
  define_command_line(d);
  return d;
}

// Parses with the program's own definition, not one returned by a plugin, so args can hold only
// options the program itself defines, such as --cuda-device.
ArgMatches plugin_matches(std::vector<std::string> args) {
  args.insert(args.begin(), {"brenlow-miner", "--mining-address", "quarn:abc"});
  auto m = parse_command_line(program_definition(), args);
  EXPECT_TRUE(m.ok());
  return std::move(m).value();
}

TEST(PluginDiscovery, Names) {
  // The lib prefix is optional and letter case counts. Text directly after "so" is accepted
  // (.sox), but a further dotted part (.so.1) is not, nor is an extra character in the stem
  // (libquarncuda2.so).
  const std::pair<const char*, bool> cases[] = {
      {"libquarncuda.so", true},     {"quarnopencl.so", true},    {"libquarnopencl.so", true},
      {"quarncuda.so", true},        {"libquarncuda.sox", true},  {"libquarncuda.so.1", false},
      {"LIBQUARNCUDA.so", false},    {".so", false},              {"libquarncuda.", false},
      {"libquarncuda.s", false},     {"libquarncuda", false},     {"libquarncuda2.so", false},
      {"..", false},                 {"libquarncuda.\xff" "so", false},
  };
  for (auto [name, expected] : cases) EXPECT_EQ(is_plugin_file_name(name), expected) << name;
}

TEST(PluginDiscovery, ListsRegularFilesAndLinksToThem) {
  TempDir dir;
  dir.touch("libquarncuda.so");
  dir.touch("quarncuda.so");
  dir.touch("other.so");
  dir.touch("target");
  // A directory is left out even though its name would qualify.
  fs::create_directory(dir.path / "quarnopencl.so");
  // The link qualifies by its own name, not its target's, and the result lists the link's path.
  // The dangling link below must be skipped without an error.
  fs::create_symlink(dir.path / "target", dir.path / "libquarnopencl.so");
  fs::create_symlink(dir.path / "missing", dir.path / "quarnopencl.so2");
  auto found = discover_plugins_in(dir.path.string());
  // Directory iteration has no fixed order, so the result is sorted before comparing.
  std::sort(found.begin(), found.end());
  const std::vector<std::string> expected = {(dir.path / "libquarncuda.so").string(),
                                             (dir.path / "libquarnopencl.so").string(),
                                             (dir.path / "quarncuda.so").string()};
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(discover_plugins_in((dir.path / "nowhere").string()).empty());
  EXPECT_TRUE(discover_plugins_in("").empty());
}

// Depends on the build layout: the test binary has to be called app_tests, and no plugin library
// may be placed beside it.
TEST(PluginDiscovery, ExecutableDirectoryHoldsNoPlugin) {
  const std::string dir = executable_directory();
  EXPECT_FALSE(dir.empty());
  EXPECT_TRUE(fs::exists(fs::path(dir) / "app_tests"));
  EXPECT_TRUE(discover_plugins().empty());
}

TEST(PluginManager, LoadFailuresWarnAndKeepTheDefinition) {
  Captured warnings;
  PluginManager manager(warnings.file);
  const std::string missing = "/nonexistent/libquarncuda.so";
  auto def = manager.load_plugin(missing, program_definition());
  def = manager.load_plugin(BRENLOW_NO_ENTRY_PLUGIN, std::move(def));
  // The explicit length of 8 keeps the zero byte and the "b" after it; without it the string would
  // end at "/tmp/a".
  def = manager.load_plugin(std::string("/tmp/a\0b", 8), std::move(def));
  // Still the program's own 27 options: each failed load handed the definition back whole for the
  // next one to use.
  EXPECT_EQ(def.options.size(), 27u);
  EXPECT_EQ(manager.plugin_count(), 0u);
  EXPECT_EQ(manager.library_count(), 1u);  // the one without entry stays open
  EXPECT_EQ(warnings.text(),
            "WARNING: Failed loading plugin " + missing +
                " (ignore if you do not intend to use): dlopen failed\n"
                "WARNING: Failed loading plugin " BRENLOW_NO_ENTRY_PLUGIN
                " (ignore if you do not intend to use): dlsym failed\n"
                "WARNING: Failed loading plugin " +
                std::string("/tmp/a\0b", 8) +
                " (ignore if you do not intend to use): interior zero element in parameter\n");
}

// This plugin adds an option before its entry fails. The option stays in the returned definition,
// 27 + 1 = 28, although no plugin is registered.
TEST(PluginManager, FailedEntryHandsBackItsAddedOption) {
  Captured warnings;
  PluginManager manager(warnings.file);
  auto def = manager.load_plugin(BRENLOW_CREATE_FAILS_PLUGIN, program_definition());
  EXPECT_EQ(manager.plugin_count(), 0u);
  EXPECT_EQ(warnings.text(), "WARNING: Failed loading plugin " BRENLOW_CREATE_FAILS_PLUGIN
                             " (ignore if you do not intend to use): software GPU entry refused to start (27 "
                             "options from mining-address, one added)\n");
  ASSERT_EQ(def.options.size(), 28u);
  EXPECT_EQ(def.options.back().id, "software-gpu-speed");
  // The leftover option must still parse and check its value after the failed load: "5" is
  // accepted, "x" refused.
  auto parsed = parse_command_line(def, {"brenlow-miner", "-a", "quarn:x", "--software-gpu-speed", "5"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->value_of("software-gpu-speed"), "5");
  EXPECT_FALSE(parse_command_line(def, {"brenlow-miner", "-a", "quarn:x", "--software-gpu-speed", "x"}).ok());
}

TEST(PluginManager, OptionsDecideTheWorkers) {
  Captured warnings;
  PluginManager manager(warnings.file);
  auto def = manager.load_plugin(BRENLOW_SOFTWARE_GPU_PLUGIN, program_definition());
  ASSERT_EQ(manager.plugin_count(), 1u);
  EXPECT_EQ(def.options.size(), 27u);
  // Three listed devices give three workers, numbered from SW0.
  EXPECT_EQ(manager.process_options(plugin_matches({"--cuda-device=0,1,2"})), 3u);
  auto specs = manager.collect_worker_specs();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0]->id(), "SW0");
  EXPECT_EQ(specs[2]->id(), "SW2");
  specs.clear();
  // A second round of options replaces the first: the count drops from 3 to 0 and does not add up.
  EXPECT_EQ(manager.process_options(plugin_matches({"--cuda-disable"})), 0u);
  EXPECT_TRUE(manager.collect_worker_specs().empty());
  EXPECT_EQ(warnings.text(), "");
}

// A plugin that refuses its options counts as 0 workers in process_options but stays registered
// and still yields one spec, so a zero count does not mean there is nothing to launch.
TEST(PluginManager, FailedOptionProcessingStillMines) {
  Captured warnings;
  PluginManager manager(warnings.file);
  (void)manager.load_plugin(BRENLOW_OPTIONS_FAIL_PLUGIN, program_definition());
  EXPECT_EQ(manager.process_options(plugin_matches({})), 0u);
  EXPECT_EQ(warnings.text(), "WARNING: Failed processing options for software-gpu (ignore if you do not intend to "
                             "use): software GPU refuses its options\n");
  EXPECT_EQ(manager.collect_worker_specs().size(), 1u);
  EXPECT_EQ(manager.plugins().size(), 1u);
}

TEST(PluginManager, GpuWorkerHashesThroughTheBoundary) {
  PluginManager manager(nullptr);
  (void)manager.load_plugin(BRENLOW_SOFTWARE_GPU_PLUGIN, program_definition());
  // With no device option the plugin offers a single worker.
  ASSERT_EQ(manager.process_options(plugin_matches({})), 1u);
  auto specs = manager.collect_worker_specs();
  ASSERT_EQ(specs.size(), 1u);
  auto worker = specs[0]->build();
  EXPECT_EQ(worker->id(), "SW0");
  std::array<std::uint8_t, kHashHeaderSize> header{};
  header[0] = 7;
  std::uint64_t out[1] = {0};

  // Every nonce meets the largest target: the batch reports one, with the fixed bits set.
  const Uint256 max(~0ull, ~0ull, ~0ull, ~0ull);
  worker->load_block_constants(header, max);
  // The mask 0xffff marks the nonce bits the worker may vary; the next argument supplies the fixed
  // bits above them.
  worker->calculate_hash(nullptr, 0xffffull, 0xabc0000000000000ull, 1234);
  ASSERT_TRUE(worker->sync().ok());
  ASSERT_TRUE(worker->copy_output_to(out).ok());
  // Clearing the low 16 bits leaves the fixed part: 0xabc0000000000012, for example, becomes
  // 0xabc0000000000000.
  EXPECT_EQ(out[0] & ~0xffffull, 0xabc0000000000000ull);
  // The whole batch of 1024 counts as processed, though only one nonce is reported.
  EXPECT_EQ(worker->processed_nonces(), 1024u);

  // No nonce meets a zero target.
  worker->load_block_constants(header, Uint256());
  worker->calculate_hash(nullptr, ~0ull, 0, 1234);
  ASSERT_TRUE(worker->copy_output_to(out).ok());
  // out still held the nonce from the first batch, so zero here shows that a batch without a hit
  // overwrites it.
  EXPECT_EQ(out[0], 0u);
  EXPECT_FALSE(worker->copy_output_to(std::span<std::uint64_t>()).ok());
}

}  // namespace
}  // namespace brenlow
