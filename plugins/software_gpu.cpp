// A software "GPU" plugin: it speaks the real plugin boundary (app/plugin_abi.h) and
// hashes on the CPU, so loading, option processing and GPU worker threads can be tested
// without a graphics card. Built in three variants (SOFTWARE_GPU_VARIANT):
//   0  a working plugin: one device per item of --cuda-device (default one), none with
//      --cuda-disable;
//   1  its entry adds an option and then fails;
//   2  its option processing fails, yet it stays enabled with one device.
#include <blake3.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "app/plugin_abi.h"
#include "pow/pow_hash.h"
#include "pow/uint256.h"

#ifndef SOFTWARE_GPU_VARIANT
#define SOFTWARE_GPU_VARIANT 0
#endif

namespace {

// The number of nonces each worker_calculate call tries, and so the amount worker_processed
// reports after it.
constexpr std::uint64_t kBatch = 1024;

// Copies a string, with its terminator, into malloc memory, because the receiver hands it back to
// free_string, which calls free. The result is null when malloc fails.
char* owned(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}
void free_string(char* p) { std::free(p); }

// Set by _plugin_create once the version matches. plugin_process uses it without a null check, so
// the entry must have succeeded in getting that far first.
const brenlow_plugin_host* g_host = nullptr;

struct Worker {
  std::string id;
  std::uint8_t header[72]{};
  brenlow::Uint256 target;
  // Runs on across batches and across new headers: worker_load leaves it alone, so a new header
  // does not restart the nonce sequence.
  std::uint64_t counter = 0;
  // The first winning nonce of the last batch; 0 means that none was found.
  std::uint64_t output = 0;
  std::uint64_t processed = 0;
};

void worker_release(void* self) { delete static_cast<Worker*>(self); }
char* worker_id(void* self) { return owned(static_cast<Worker*>(self)->id); }
void worker_load(void* self, const std::uint8_t header[72], const std::uint64_t target[4]) {
  auto* w = static_cast<Worker*>(self);
  std::memcpy(w->header, header, 72);
  w->target = brenlow::Uint256(target[0], target[1], target[2], target[3]);
}
void worker_calculate(void* self, const std::uint64_t*, std::size_t, std::uint64_t mask, std::uint64_t fixed,
                      std::uint64_t timestamp) {
  auto* w = static_cast<Worker*>(self);
  // The 72 header bytes are absorbed once into base, and the loop copies that state for each nonce
  // instead of hashing the header 1024 times.
  blake3_hasher base;
  blake3_hasher_init(&base);
  blake3_hasher_update(&base, w->header, sizeof w->header);
  w->output = 0;
  for (std::uint64_t i = 0; i < kBatch; ++i) {
    // The mask picks the bits the counter may vary and fixed supplies the others: counter 5, mask
    // 0xFF and fixed 0x1200 give nonce 0x1205. A mask that leaves fewer than ten varying bits
    // makes nonces repeat within a batch.
    const std::uint64_t nonce = (w->counter++ & mask) | fixed;
    blake3_hasher h = base;
    std::uint8_t le[8];
    // Least significant byte first, whatever the machine's byte order: nonce 0x0102 gives le[0] =
    // 2 and le[1] = 1.
    for (int k = 0; k < 8; ++k) le[k] = static_cast<std::uint8_t>(nonce >> (8 * k));
    blake3_hasher_update(&h, le, sizeof le);
    brenlow::Hash32 input;
    blake3_hasher_finalize(&h, input.data(), input.size());
    const brenlow::Hash32 pow = brenlow::pow_hash(input, timestamp, nonce);
    // Nonce 0 is passed over because output 0 stands for no result. Later hits do not replace the
    // first, and the loop still runs to its end, so the processed count holds.
    if (w->output == 0 && nonce != 0 && brenlow::Uint256::from_le_bytes(pow) <= w->target) w->output = nonce;
  }
  w->processed = kBatch;
}
// worker_calculate finishes its work before it returns, so there is nothing to wait for.
int worker_sync(void*, char**) { return 0; }
std::uint64_t worker_processed(void* self) { return static_cast<Worker*>(self)->processed; }
// Writes one element however long the list is. On failure the error text is the caller's to
// release through free_string.
int worker_copy(void* self, std::uint64_t* out, std::size_t length, char** error) {
  if (length < 1) {
    *error = owned("output list too short");
    return -1;
  }
  out[0] = static_cast<Worker*>(self)->output;
  return 0;
}

// The entries are matched by position, so their order must follow the struct in app/plugin_abi.h.
const brenlow_gpu_worker_vtable kWorkerTable = {&worker_release, &worker_id,        &worker_load,
                                                &worker_calculate, &worker_sync,    &worker_processed,
                                                &worker_copy,      &free_string};

struct DeviceSpec {
  std::string id;
};
void spec_release(void* self) { delete static_cast<DeviceSpec*>(self); }
void unused(void*) {}
char* spec_id(void* self) { return owned(static_cast<DeviceSpec*>(self)->id); }
brenlow_gpu_worker spec_build(void* self) {
  auto* w = new (std::nothrow) Worker;
  // A null self marks the failed allocation; the table is still filled in.
  if (w == nullptr) return {nullptr, &kWorkerTable};
  w->id = static_cast<DeviceSpec*>(self)->id;
  // A random start makes it unlikely that two workers walk the same stretch of nonces.
  w->counter = std::random_device{}();
  return {w, &kWorkerTable};
}
const brenlow_worker_spec_vtable kSpecTable = {&spec_release, &unused, &spec_id, &spec_build, &free_string};

struct Plugin {
  bool enabled = true;
  unsigned devices = 1;
};
void plugin_release(void* self) { delete static_cast<Plugin*>(self); }
const char* plugin_name(void*) { return "software-gpu"; }
int plugin_enabled(void* self) { return static_cast<Plugin*>(self)->enabled ? 1 : 0; }
void plugin_specs(void* self, void* context, brenlow_spec_sink sink) {
  auto* p = static_cast<Plugin*>(self);
  // The plugin keeps no pointer to the spec, so whoever receives it must call spec_release. Two
  // devices are named SW0 and SW1.
  for (unsigned i = 0; i < p->devices; ++i) sink(context, {new DeviceSpec{"SW" + std::to_string(i)}, &kSpecTable});
}
int plugin_process(void* self, const brenlow_plugin_matches* matches, std::uint64_t* count, char** error) {
  auto* p = static_cast<Plugin*>(self);
  // Returns before anything is changed, so enabled stays true and devices stays 1.
  if (SOFTWARE_GPU_VARIANT == 2) {
    *error = owned("software GPU refuses its options");
    return -1;
  }
  // Checked first, so it wins over any device list.
  if (g_host->match_present(matches, "cuda-disable")) {
    p->enabled = false;
    *count = 0;
    return 0;
  }
  if (const char* devices = g_host->match_value(matches, "cuda-device")) {
    // Counts the non-empty items between commas: "0,,2" gives 2 and "," gives 0. The terminator is
    // handled like a comma, which is how the last item gets counted. Without the option, devices
    // keeps its value.
    unsigned n = 0;
    bool item = false;
    for (const char* c = devices;; ++c) {
      if (*c == ',' || *c == '\0') {
        if (item) ++n;
        item = false;
        if (*c == '\0') break;
      } else {
        item = true;
      }
    }
    p->devices = n;
  }
  *count = p->devices;
  return 0;
}
const brenlow_plugin_vtable kPluginTable = {&plugin_release, &unused,         &plugin_name,  &plugin_enabled,
                                            &plugin_specs,   &plugin_process, &free_string};

}  // namespace

extern "C" __attribute__((visibility("default"))) void _plugin_create(const brenlow_plugin_host* host,
                                                                      brenlow_cli_definition* definition,
                                                                      brenlow_plugin_create_result* result) {
  // These fields are filled before any check, so that every early return leaves a result whose
  // error can be read and freed. A null plugin.self means that no plugin was made.
  result->abi_version = BRENLOW_PLUGIN_ABI_VERSION;
  result->free_string = &free_string;
  result->plugin = {nullptr, &kPluginTable};
  // Comes before any call through host, since a table of another version may be laid out
  // differently.
  if (host == nullptr || host->abi_version != BRENLOW_PLUGIN_ABI_VERSION) {
    result->error = owned("the program's plugin interface version differs");
    return;
  }
  g_host = host;
  if (SOFTWARE_GPU_VARIANT == 1) {
    brenlow_option_desc option{};
    option.id = "software-gpu-speed";
    option.value_name = "SPEED";
    option.check = BRENLOW_CHECK_U32;
    option.help = "Batches per second of the software GPU";
    // The message names what the plugin saw, so tests see the list cross the boundary.
    std::string seen;
    const std::size_t before = host->option_count(definition);
    brenlow_option_desc first{};
    if (before > 0 && host->option_at(definition, 0, &first) == 0) seen = first.id;
    const bool added = host->add_option(definition, &option) == 0;
    // The same option is offered again to see that the host refuses a duplicate; the message says
    // "one added" only if the first call succeeded and this one failed.
    const bool refused_twice = host->add_option(definition, &option) != 0;
    result->error = owned("software GPU entry refused to start (" + std::to_string(before) + " options from " + seen +
                          (added && refused_twice ? ", one added" : ", adding failed") + ")");
    return;
  }
  auto* p = new (std::nothrow) Plugin;
  if (p == nullptr) {
    result->error = owned("out of memory");
    return;
  }
  result->plugin.self = p;
}
