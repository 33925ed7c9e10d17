// Cost of one received node message of about two million empty records (a GetBlockResponse
// within the 4 MiB limit), handled as the node client handles it: decoded, its debug text
// taken as a log record takes it, released. One mode per run, so each memory figure is its own:
//   tiny_records_bench heap    decoded on the heap, one allocation per record (the earlier
//                              client)
//   tiny_records_bench arena   decoded into an arena of mapped blocks, then the allocator's
//                              free memory handed back (the client now); also the time of
//                              the copy a worker makes of such a block when it finds one
// It runs on a thread of its own, as the client's handling runs on a runtime thread, so the
// allocator serves it from an arena other than the main one.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "common/memory.h"
#include "peers/flood_message.h"
#include "protowire/debug_text.h"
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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc != 2 || (mode != "heap" && mode != "arena")) {
    std::fprintf(stderr, "usage: %s heap|arena\n", argv[0]);
    return 2;
  }
  if (mode == "arena") configure_allocator();  // as the miner's start-up does
  const std::string wire = testing::flood_get_block_response();
  const double rss_before = status_mb("VmRSS");
  double decode_ms = 0, text_ms = 0, copy_ms = 0, release_ms = 0, trim_ms = 0;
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
        // A worker that finds a block on such a template copies it, nonce written in.
        t0 = Clock::now();
        { protowire::RpcBlock found(decoded->message().get_block_response().block()); }
        copy_ms = ms_since(t0);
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
  if (mode == "arena") std::printf("a found block's copy of it: %.0f ms\n", copy_ms);
  std::printf("peak RSS above the start: %.1f MB\n", status_mb("VmHWM") - rss_before);
  std::printf("RSS after the release, above the start: %.1f MB\n", status_mb("VmRSS") - rss_before);
  return 0;
}
