#pragma once
// GPU plugins: discovery beside the executable, loading through the C boundary of
// plugin_abi.h, option processing, worker specs and release.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "app/plugin_abi.h"
#include "common/result.h"
#include "common/utf8.h"
#include "miner/gpu.h"

namespace brenlow {

// Whether a directory entry's name is one of the plugin names: stem libquarncuda,
// libquarnopencl, quarncuda or quarnopencl, and an extension that begins with "so".
bool is_plugin_file_name(std::string_view name);

// The plugin paths in `directory`, in listing order: regular files (links followed)
// with a plugin name. An unreadable directory gives none.
std::vector<std::string> discover_plugins_in(const std::string& directory);

// The directory of the running executable as a byte path, whether or not it is UTF-8
// text; the empty path when it cannot be found. Never the working directory.
std::string executable_directory();

// discover_plugins_in(executable_directory()): plugins are only ever taken from beside
// the program itself.
std::vector<std::string> discover_plugins();

// A plugin object from a loaded library, seen through the engine's Plugin interface.
class LoadedPlugin final : public Plugin {
 public:
  explicit LoadedPlugin(brenlow_plugin plugin) noexcept : plugin_(plugin) {}
  ~LoadedPlugin() override;
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  std::string name();
  bool enabled() override;
  std::vector<std::unique_ptr<WorkerSpec>> get_worker_specs() override;
  Result<std::uint64_t> process_option(const ArgMatches& matches);

 private:
  brenlow_plugin plugin_;
};

class PluginManager {
 public:
  // Warnings go to `warnings` (standard error by default).
  explicit PluginManager(std::FILE* warnings = stderr) noexcept : warnings_(warnings) {}
  ~PluginManager();
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // Loads one library and lets its entry extend `definition`; returns the definition to
  // use next. A failure only prints a warning.
  CommandLineDefinition load_plugin(const std::string& path, CommandLineDefinition definition);

  // Hands the plugin matches to every plugin; the sum of their worker counts.
  std::uint64_t process_options(const ArgMatches& matches);

  // The specs of every enabled plugin, in load order.
  std::vector<std::unique_ptr<WorkerSpec>> collect_worker_specs();

  // The plugins as the miner takes them.
  std::vector<Plugin*> plugins() const;
  std::size_t plugin_count() const noexcept { return plugins_.size(); }
  std::size_t library_count() const noexcept { return libraries_.size(); }

 private:
  void warn(std::string_view text);

  std::FILE* warnings_;
  std::vector<std::unique_ptr<LoadedPlugin>> plugins_;
  std::vector<void*> libraries_;
};

}  // namespace brenlow
