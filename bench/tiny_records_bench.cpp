// Cost of one received node message of about two million empty records (a GetBlockResponse
// within the 4 MiB limit), handled as the node client handles it: decoded, its debug text
// taken as a log record takes it, released. One mode per run, so each memory figure is its own:
//   tiny_records_bench heap    decoded on the heap, one allocation per record (the earlier
//                              client)
//   tiny_records_bench arena   decoded into an arena of mapped blocks, then the allocator's
//                              free memory handed back (the client now)
//   tiny_records_bench find-copy    a block found on such a template, as it went before: the
//                                   worker copies the block with its nonce written in, and
//                                   the request holding that copy is encoded
//   tiny_records_bench find-shared  the same find now: the found block shares the template's
//                                   block with a header of its own, and the request is encoded
//                                   straight from the shared block
// The find modes print the time of the find and the peak it adds on top of the decoded template.
// It runs on a thread of its own, as the client's handling runs on a runtime thread, so the
// allocator serves it from an arena other than the main one.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/memory.h"
#include "miner/work_template.h"
#include "peers/flood_message.h"
#include "protowire/debug_text.h"
#include "protowire/encode.h"
#include "protowire/envelope_decode.h"

namespace {

using namespace brenlow;
using Clock = std::chrono::steady_clock;

double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return -1;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Starts a new peak (VmHWM) at the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One find on a template of that shape, made on a worker thread of its own; the encoding runs
// on the calling thread, as the client's writer does.
int find(bool shared) {
  configure_allocator();
  const std::string wire = testing::flood_template(protowire::RpcBlockHeader());
  auto decoded = decode_quarnd_message_in_arena(bytes_of(wire));
  auto& response = *decoded->message().mutable_get_block_template_response();
  const WorkTemplate work(WorkTemplate::Block(decoded->share(response.mutable_block())));
  const int records = response.block().transactions_size();
  release_free_heap_memory();
  const double rss_before = status_mb("VmRSS");
  reset_peak();

  const auto t0 = Clock::now();
  std::optional<WorkTemplate> found_shared;
  std::optional<protowire::QuarndMessage> found_copy;
  std::thread([&] {
    if (shared) {
      found_shared.emplace(work);
      (void)found_shared->set_nonce(12345);
    } else {
      protowire::RpcBlock copy(*work.as_block()->block);
      copy.mutable_header()->set_nonce(12345);
      found_copy.emplace();
      found_copy->mutable_submit_block_request()->mutable_block()->Swap(&copy);
    }
  }).join();
  const double worker_ms = ms_since(t0);
  auto t1 = Clock::now();
  std::string bytes;
  if (shared) {
    const auto& block = *found_shared->as_block();
    bytes = encode_submit_block_request(*block.block, block.header(), false);
  } else {
    found_copy->mutable_submit_block_request()->set_allow_non_daa_blocks(false);
    bytes = encode_message(*found_copy);
  }
  const double encode_ms = ms_since(t1);
  t1 = Clock::now();
  found_shared.reset();
  found_copy.reset();
  const double release_ms = ms_since(t1);
  const double total_ms = ms_since(t0);

  std::printf("mode %s: a template of %zu bytes, %d empty records; a request of %zu bytes\n",
              shared ? "find-shared" : "find-copy", wire.size(), records, bytes.size());
  std::printf("worker %.1f ms, encode %.1f ms, release %.1f ms: the find takes %.0f ms\n", worker_ms, encode_ms,
              release_ms, total_ms);
  std::printf("peak RSS above the decoded template: %.1f MB\n", status_mb("VmHWM") - rss_before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc != 2 || (mode != "heap" && mode != "arena" && mode != "find-copy" && mode != "find-shared")) {
    std::fprintf(stderr, "usage: %s heap|arena|find-copy|find-shared\n", argv[0]);
    return 2;
  }
  if (mode == "find-copy" || mode == "find-shared") return find(mode == "find-shared");
  if (mode == "arena") configure_allocator();  // as the miner's start-up does
  const std::string wire = testing::flood_get_block_response();
  const double rss_before = status_mb("VmRSS");
  double decode_ms = 0, text_ms = 0, release_ms = 0, trim_ms = 0;
  int records = 0;
  std::size_t text_bytes = 0;

  std::thread([&] {
    auto t0 = Clock::now();
    if (mode == "heap") {
      auto decoded = decode_quarnd_message(wire);
      decode_ms = ms_since(t0);
      records = decoded->get_block_response().block().transactions_size();
      t0 = Clock::now();
      text_bytes = logged_debug_text(decoded->get_block_response()).size();
      text_ms = ms_since(t0);
      t0 = Clock::now();
      decoded = protowire::QuarndMessage();
      release_ms = ms_since(t0);
    } else {
      {
        auto decoded = decode_quarnd_message_in_arena(bytes_of(wire));
        decode_ms = ms_since(t0);
        records = decoded->message().get_block_response().block().transactions_size();
        t0 = Clock::now();
        text_bytes = logged_debug_text(decoded->message().get_block_response()).size();
        text_ms = ms_since(t0);
        t0 = Clock::now();
      }
      release_ms = ms_since(t0);
      t0 = Clock::now();
      release_free_heap_memory();
      trim_ms = ms_since(t0);
    }
  }).join();

  std::printf("mode %s: a message of %zu bytes, %d empty records\n", mode.c_str(), wire.size(), records);
  std::printf("decode %.0f ms, logged text %.0f ms (%zu bytes), release %.0f ms, trim %.1f ms\n", decode_ms, text_ms,
              text_bytes, release_ms, trim_ms);
  std::printf("peak RSS above the start: %.1f MB\n", status_mb("VmHWM") - rss_before);
  std::printf("RSS after the release, above the start: %.1f MB\n", status_mb("VmRSS") - rss_before);
  return 0;
}
