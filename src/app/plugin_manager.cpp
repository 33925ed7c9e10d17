/*
 * Finds GPU plugin libraries beside the executable, opens them with dlopen and wraps the C
 * function tables they return in C++ objects that release them. load_plugin gives a library's
 * entry symbol the host table and the option list, and the plugin calls back through the host
 * functions to read or extend that list. Later process_options hands the parsed matches to the
 * plugins, and collect_worker_specs gathers specs that can each build a worker. Wrappers of
 * plugins, specs and workers all call code inside a library, so they have to be destroyed before
 * PluginManager closes the libraries.
 */
#include "app/plugin_manager.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <stdexcept>
#include <utility>

// The program's side of the opaque handles of the plugin boundary.
struct brenlow_cli_definition {
  // Held by value: load_plugin moves the definition in before the entry call and moves it back out
  // afterwards.
  brenlow::CommandLineDefinition definition;
};
struct brenlow_plugin_matches {
  // Borrowed, so the ArgMatches must outlive the process_option call that receives this handle.
  const brenlow::ArgMatches* matches;
};

namespace brenlow {

namespace {

// Compared with the whole stem, so "libquarncuda" matches while "libquarncuda2" does not.
constexpr std::array<std::string_view, 4> kPluginStems = {"libquarncuda", "libquarnopencl", "quarncuda",
                                                          "quarnopencl"};

// Takes over a text a plugin handed out.
std::string take_text(char* text, void (*free_string)(char*)) {
  // A null text becomes an empty string, which callers treat as "no message". Otherwise the bytes
  // are copied first and the original goes back through the plugin's own free_string, because the
  // plugin may use a different allocator.
  if (text == nullptr) return {};
  std::string s(text);
  if (free_string != nullptr) free_string(text);
  return s;
}

// Accepts lower-case letters, digits, '-' and '_', but no leading dash: "gpu-2" passes, "GPU" and
// "-gpu" fail. Null and empty names fail too.
bool valid_option_name(const char* name) {
  if (name == nullptr || *name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!(std::islower(c) || std::isdigit(c) || c == '-' || c == '_')) return false;
  }
  return name[0] != '-';
}

std::string optional_text(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// Host services. Nothing may throw across the boundary.
int host_add_option(brenlow_cli_definition* def, const brenlow_option_desc* o) noexcept {
  // The function is noexcept, so an exception that escaped would terminate the process. Running
  // out of memory while copying the texts is therefore reported as -1, like a refused option.
  try {
    if (def == nullptr || o == nullptr) return -1;
    // A null long_name falls back to the id, so the id must then be valid as a long name as well.
    const char* long_name = o->long_name != nullptr ? o->long_name : o->id;
    if (!valid_option_name(o->id) || !valid_option_name(long_name)) return -1;
    if (o->short_name != 0 && !std::isalnum(static_cast<unsigned char>(o->short_name))) return -1;
    if (o->check < BRENLOW_CHECK_NONE || o->check > BRENLOW_CHECK_NONCE_GEN) return -1;
    const std::string_view id = o->id, ln = long_name;
    // These names are refused here on their own, because the loop below compares only against
    // options already in the list.
    if (ln == "help" || ln == "version" || o->short_name == 'h' || o->short_name == 'V') return -1;
    // An id, a long name or a short name already taken refuses the option. Zero means no short
    // name, so two options without one do not clash.
    for (const auto& existing : def->definition.options) {
      if (existing.id == id || existing.long_name == ln ||
          (o->short_name != 0 && existing.short_name == o->short_name)) {
        return -1;
      }
    }
    OptionDesc d;
    d.id = o->id;
    d.long_name = long_name;
    d.short_name = o->short_name;
    d.value_name = optional_text(o->value_name);
    // A non-null but empty value_name still means the option takes a value. Without the substitute
    // it would be stored just like a flag, whose null value_name also becomes an empty string.
    if (o->value_name != nullptr && d.value_name.empty()) d.value_name = "VALUE";
    if (o->default_value != nullptr) d.default_value = std::string(o->default_value);
    d.required = o->required != 0;
    // The number is carried over unchanged after the range check above, so OptionCheck has to keep
    // the same numbering as brenlow_option_check.
    d.check = static_cast<OptionCheck>(o->check);
    d.help = optional_text(o->help);
    d.long_help = optional_text(o->long_help);
    def->definition.options.push_back(std::move(d));
    return 0;
  } catch (...) {
    return -1;
  }
}

std::size_t host_option_count(const brenlow_cli_definition* def) noexcept {
  return def == nullptr ? 0 : def->definition.options.size();
}

int host_option_at(const brenlow_cli_definition* def, std::size_t index, brenlow_option_desc* out) noexcept {
  if (def == nullptr || out == nullptr || index >= def->definition.options.size()) return -1;
  const OptionDesc& d = def->definition.options[index];
  // The pointers lead into the stored OptionDesc. A later add_option may grow the vector and move
  // its strings, which is why they are borrowed only until then.
  out->id = d.id.c_str();
  out->long_name = d.long_name.c_str();
  out->short_name = d.short_name;
  out->value_name = d.is_flag() ? nullptr : d.value_name.c_str();
  out->default_value = d.default_value ? d.default_value->c_str() : nullptr;
  out->required = d.required ? 1 : 0;
  out->check = static_cast<int>(d.check);
  out->help = d.help.c_str();
  out->long_help = d.long_help.empty() ? nullptr : d.long_help.c_str();
  return 0;
}

// The returned pointer refers to a string held by the matches, so the plugin must copy it if it
// needs the text after process_option returns. Null stands for no value and also for a lookup that
// threw.
const char* host_match_value(const brenlow_plugin_matches* m, const char* id) noexcept {
  if (m == nullptr || m->matches == nullptr || id == nullptr) return nullptr;
  try {
    const std::string* v = m->matches->find_value(id);
    return v == nullptr ? nullptr : v->c_str();
  } catch (...) {
    return nullptr;
  }
}

int host_match_present(const brenlow_plugin_matches* m, const char* id) noexcept {
  if (m == nullptr || m->matches == nullptr || id == nullptr) return 0;
  try {
    return m->matches->is_present(id) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// The initialisers are positional and have to follow the field order of brenlow_plugin_host. The
// table has static lifetime, so a plugin may keep the pointer it gets at creation.
constexpr brenlow_plugin_host kHost = {BRENLOW_PLUGIN_ABI_VERSION, &host_option_count, &host_option_at,
                                       &host_add_option,           &host_match_value,  &host_match_present};

// The wrapper classes call through their tables without null checks, so a table must pass one of
// these overloads before it is wrapped. The reserved entry is left out because the program never
// calls it.
bool complete(const brenlow_plugin_vtable* v) {
  return v != nullptr && v->release && v->name && v->enabled && v->get_worker_specs && v->process_option &&
         v->free_string;
}
bool complete(const brenlow_worker_spec_vtable* v) {
  return v != nullptr && v->release && v->id && v->build && v->free_string;
}
bool complete(const brenlow_gpu_worker_vtable* v) {
  return v != nullptr && v->release && v->id && v->load_block_constants && v->calculate_hash && v->sync &&
         v->processed_nonces && v->copy_output_to && v->free_string;
}

// Owns one device worker and forwards the engine's calls to the plugin's table. Copying is
// disabled because a second copy would release the same object again.
class CGpuWorker final : public GpuWorker {
 public:
  explicit CGpuWorker(brenlow_gpu_worker w) noexcept : w_(w) {}
  ~CGpuWorker() override { w_.vtable->release(w_.self); }
  CGpuWorker(const CGpuWorker&) = delete;
  CGpuWorker& operator=(const CGpuWorker&) = delete;

  std::string id() override { return take_text(w_.vtable->id(w_.self), w_.vtable->free_string); }
  void load_block_constants(std::span<const std::uint8_t, kHashHeaderSize> hash_header,
                            const Uint256& target) override {
    w_.vtable->load_block_constants(w_.self, hash_header.data(), target.words.data());
  }
  void calculate_hash(const std::vector<std::uint64_t>* nonces, std::uint64_t nonce_mask, std::uint64_t nonce_fixed,
                      std::uint64_t timestamp) override {
    // A null vector is passed on as a null pointer with count 0, which tells the device to build
    // its nonces from the mask and the fixed bits.
    w_.vtable->calculate_hash(w_.self, nonces != nullptr ? nonces->data() : nullptr,
                              nonces != nullptr ? nonces->size() : 0, nonce_mask, nonce_fixed, timestamp);
  }
  Status sync() override {
    char* error = nullptr;
    // Zero means success. On failure the plugin's text is copied and freed, and a fixed message
    // replaces a missing or empty one so the caller never gets a blank error.
    if (w_.vtable->sync(w_.self, &error) == 0) return {};
    std::string text = take_text(error, w_.vtable->free_string);
    return Error(text.empty() ? std::string("device reported a failure without a message") : std::move(text));
  }
  std::uint64_t processed_nonces() override { return w_.vtable->processed_nonces(w_.self); }
  Status copy_output_to(std::span<std::uint64_t> output) override {
    char* error = nullptr;
    if (w_.vtable->copy_output_to(w_.self, output.data(), output.size(), &error) == 0) return {};
    std::string text = take_text(error, w_.vtable->free_string);
    return Error(text.empty() ? std::string("device reported a failure without a message") : std::move(text));
  }

 private:
  brenlow_gpu_worker w_;
};

class CWorkerSpec final : public WorkerSpec {
 public:
  explicit CWorkerSpec(brenlow_worker_spec s) noexcept : s_(s) {}
  ~CWorkerSpec() override { s_.vtable->release(s_.self); }
  CWorkerSpec(const CWorkerSpec&) = delete;
  CWorkerSpec& operator=(const CWorkerSpec&) = delete;

  std::string id() override { return take_text(s_.vtable->id(s_.self), s_.vtable->free_string); }
  // A device the plugin cannot build ends its worker thread alone, with this message.
  std::unique_ptr<GpuWorker> build() override {
    // The new worker is a separate object with its own release. The spec keeps its own object and
    // releases it in its destructor.
    brenlow_gpu_worker w = s_.vtable->build(s_.self);
    if (w.self == nullptr) throw std::runtime_error("plugin could not build the GPU worker");
    if (!complete(w.vtable)) {
      // The worker cannot be used, but it already exists on the plugin's side, so it is released
      // when the table at least offers that function.
      if (w.vtable != nullptr && w.vtable->release != nullptr) w.vtable->release(w.self);
      throw std::runtime_error("plugin built a GPU worker with an incomplete table");
    }
    return std::make_unique<CGpuWorker>(w);
  }

 private:
  brenlow_worker_spec s_;
};

// The context behind the void pointer that travels through the plugin and comes back to
// collect_spec.
struct SpecSink {
  std::vector<std::unique_ptr<WorkerSpec>> specs;
};

// Called by the plugin once per spec and takes ownership of it. A null self is ignored, and a spec
// with an incomplete table is released if possible and left out without a warning.
void collect_spec(void* context, brenlow_worker_spec worker_spec) noexcept {
  auto* sink = static_cast<SpecSink*>(context);
  if (worker_spec.self == nullptr) return;
  if (!complete(worker_spec.vtable)) {
    if (worker_spec.vtable != nullptr && worker_spec.vtable->release != nullptr) worker_spec.vtable->release(worker_spec.self);
    return;
  }
  try {
    sink->specs.push_back(std::make_unique<CWorkerSpec>(worker_spec));
  } catch (...) {
    worker_spec.vtable->release(worker_spec.self);
  }
}

}  // namespace

// Splits at the last dot and checks both sides: "libquarncuda.so" gives the stem "libquarncuda"
// and the extension "so" and passes. "libquarncuda.so.1" gives the extension "1" and fails.
bool is_plugin_file_name(std::string_view name) {
  if (name == ".." || !is_valid_utf8(name)) return false;
  const auto dot = name.rfind('.');
  // A name without a dot has no extension, and a dot in first place, as in ".so", leaves no stem.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.size() < 2 || ext.substr(0, 2) != "so") return false;
  const std::string_view stem = name.substr(0, dot);
  for (auto s : kPluginStems)
    if (stem == s) return true;
  return false;
}

std::vector<std::string> discover_plugins_in(const std::string& directory) {
  std::vector<std::string> found;
  if (directory.empty()) return found;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return found;
  const std::string prefix = directory.back() == '/' ? directory : directory + "/";
  // An entry that cannot be read ends the listing there.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = prefix + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!is_plugin_file_name(name)) continue;
    found.push_back(path);
  }
  ::closedir(dir);
  return found;
}

std::string executable_directory() {
  std::string buf(4096, '\0');
  // readlink adds no terminator and cuts a long path without an error. A result that fills all
  // 4096 bytes may be cut, so it counts as not found, as a failure does.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  const auto slash = buf.rfind('/');
  // The path is kept as bytes, UTF-8 or not: falling back to the working directory would
  // load and run whatever libraries lie there.
  return slash == std::string::npos ? std::string() : (slash == 0 ? std::string("/") : buf.substr(0, slash));
}

std::vector<std::string> discover_plugins() { return discover_plugins_in(executable_directory()); }

LoadedPlugin::~LoadedPlugin() { plugin_.vtable->release(plugin_.self); }

std::string LoadedPlugin::name() {
  // The plugin keeps ownership of its name, so the text is copied and not freed.
  const char* n = plugin_.vtable->name(plugin_.self);
  return n == nullptr ? std::string() : std::string(n);
}

bool LoadedPlugin::enabled() { return plugin_.vtable->enabled(plugin_.self) != 0; }

std::vector<std::unique_ptr<WorkerSpec>> LoadedPlugin::get_worker_specs() {
  SpecSink sink;
  // The sink lives in this stack frame, so the plugin may call collect_spec only until
  // get_worker_specs returns.
  plugin_.vtable->get_worker_specs(plugin_.self, &sink, &collect_spec);
  return std::move(sink.specs);
}

// The handle and the error slot are locals, valid for the length of the call. The worker count is
// used only when the plugin returns 0.
Result<std::uint64_t> LoadedPlugin::process_option(const ArgMatches& matches) {
  const brenlow_plugin_matches m{&matches};
  std::uint64_t count = 0;
  char* error = nullptr;
  if (plugin_.vtable->process_option(plugin_.self, &m, &count, &error) == 0) return count;
  std::string text = take_text(error, plugin_.vtable->free_string);
  return Error(text.empty() ? std::string("plugin reported a failure without a message") : std::move(text));
}

// Specs and workers obtained from the plugins must already be destroyed here, since their release
// functions also live in the libraries closed below.
PluginManager::~PluginManager() {
  // Plugin objects first, in load order: their code lives in the libraries.
  for (auto& p : plugins_) p.reset();
  plugins_.clear();
  for (void* handle : libraries_) (void)::dlclose(handle);
  libraries_.clear();
}

void PluginManager::warn(std::string_view text) {
  if (warnings_ == nullptr) return;
  (void)std::fwrite(text.data(), 1, text.size(), warnings_);
  (void)std::fflush(warnings_);
}

// Every path returns the definition, so the caller can chain calls over several libraries and
// carry on after a failure.
CommandLineDefinition PluginManager::load_plugin(const std::string& path, CommandLineDefinition definition) {
  auto fail = [&](std::string_view text) {
    warn("WARNING: Failed loading plugin " + path + " (ignore if you do not intend to use): " + std::string(text) +
         "\n");
  };
  // c_str() would end at the embedded zero, and dlopen would then open a different, shorter path.
  if (path.find('\0') != std::string::npos) {
    fail("interior zero element in parameter");
    return definition;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    fail(::dlerror() != nullptr ? "dlopen failed" : "dlopen failed, but system did not report the error");
    return definition;
  }
  // Recorded before the entry symbol is looked up, so the destructor also closes a library that
  // yields no plugin. library_count can therefore exceed plugin_count.
  libraries_.push_back(handle);
  (void)::dlerror();
  // A null address alone does not say whether the lookup failed. The error state was cleared just
  // before, so a pending dlerror afterwards means the symbol was not found.
  void* symbol = ::dlsym(handle, BRENLOW_PLUGIN_ENTRY_SYMBOL);
  if (symbol == nullptr) {
    fail(::dlerror() != nullptr ? "dlsym failed" : "dlsym found the entry symbol without an address");
    return definition;
  }
  auto entry = reinterpret_cast<brenlow_plugin_create_fn>(symbol);

  brenlow_cli_definition def{std::move(definition)};
  brenlow_plugin_create_result result{};
  entry(&kHost, &def, &result);
  // Taken back before the result is examined, so options the plugin added stay in the definition
  // even when the plugin is then rejected.
  definition = std::move(def.definition);

  if (result.abi_version != BRENLOW_PLUGIN_ABI_VERSION) {
    // Nothing it returned can be read safely; its objects stay untouched.
    fail("plugin interface version " + std::to_string(result.abi_version) + " differs from the program's " +
         std::to_string(BRENLOW_PLUGIN_ABI_VERSION));
    return definition;
  }
  // Taken whether or not a plugin came back, so a text set alongside a working plugin is still
  // freed.
  std::string error = take_text(result.error, result.free_string);
  if (result.plugin.self == nullptr) {
    fail(error.empty() ? std::string("plugin returned neither a plugin nor an error") : error);
    return definition;
  }
  if (!complete(result.plugin.vtable)) {
    if (result.plugin.vtable != nullptr && result.plugin.vtable->release != nullptr) {
      result.plugin.vtable->release(result.plugin.self);
    }
    fail("plugin returned an incomplete function table");
    return definition;
  }
  plugins_.push_back(std::make_unique<LoadedPlugin>(result.plugin));
  return definition;
}

// A failing plugin prints a warning and adds nothing: results of 2, a failure and 3 give 5. It
// stays loaded and may still deliver specs.
std::uint64_t PluginManager::process_options(const ArgMatches& matches) {
  std::uint64_t sum = 0;
  for (auto& plugin : plugins_) {
    auto count = plugin->process_option(matches);
    if (count.ok()) {
      sum += *count;
    } else {
      warn("WARNING: Failed processing options for " + plugin->name() +
           " (ignore if you do not intend to use): " + count.error().message + "\n");
    }
  }
  return sum;
}

std::vector<std::unique_ptr<WorkerSpec>> PluginManager::collect_worker_specs() {
  std::vector<std::unique_ptr<WorkerSpec>> specs;
  for (auto& plugin : plugins_) {
    if (!plugin->enabled()) continue;
    for (auto& s : plugin->get_worker_specs()) specs.push_back(std::move(s));
  }
  return specs;
}

// The pointers are borrowed and stay valid until the manager is destroyed. Loading more plugins
// does not move the objects, because the vector holds them through unique_ptr.
std::vector<Plugin*> PluginManager::plugins() const {
  std::vector<Plugin*> out;
  out.reserve(plugins_.size());
  for (const auto& p : plugins_) out.push_back(p.get());
  return out;
}

}  // namespace brenlow
