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
//   tiny_records_bench find-shared  the same find now: the template holds the block's header
//                                   and the rest of the block written once in wire form (that
//                                   write is timed too); the found block shares those bytes
//                                   with a header of its own, and the request is that header
//                                   and those bytes
// The find modes print the time of the find and the peak it adds on top of the template.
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

// Time of encode_block_body for a template as nodes usually send them, in microseconds.
double ordinary_body_us() {
  protowire::RpcBlock block;
  for (int i = 0; i < 300; ++i) {
    auto* tx = block.add_transactions();
    tx->set_version(1);
    auto* input = tx->add_inputs();
    input->mutable_previous_outpoint()->set_transaction_id(std::string(64, 'a'));
    input->set_signature_script(std::string(130, 'b'));
    input->set_sequence(~0ull);
    input->set_sig_op_count(1);
    for (int o = 0; o < 2; ++o) {
      auto* output = tx->add_outputs();
      output->set_amount(100000000ull + o);
      output->mutable_script_public_key()->set_script_public_key(std::string(68, 'c'));
    }
    tx->set_subnetwork_id(std::string(40, '0'));
    tx->set_mass(2000);
  }
  block.mutable_verbose_data()->set_hash(std::string(64, 'd'));
  constexpr int kRuns = 1000;
  std::size_t bytes = 0;
  const auto t0 = Clock::now();
  for (int i = 0; i < kRuns; ++i) bytes += encode_block_body(block).size();
  const double us = ms_since(t0) * 1000.0 / kRuns;
  return bytes > 0 ? us : -1;
}

// One find on a template of that shape, made on a worker thread of its own; the encoding runs
// on the calling thread, as the client's writer does.
int find(bool shared) {
  configure_allocator();
  const std::string wire = testing::flood_template(protowire::RpcBlockHeader());
  std::optional decoded(decode_quarnd_message_in_arena(bytes_of(wire)));
  const auto& block = (*decoded)->message().get_block_template_response().block();
  const int records = block.transactions_size();
  double body_ms = 0;
  std::optional<WorkTemplate> work;
  if (shared) {
    // The client's receive path: the body is written once, then the decoded message goes.
    const auto t = Clock::now();
    auto body = std::make_shared<const std::string>(encode_block_body(block));
    body_ms = ms_since(t);
    work.emplace(WorkTemplate::Block(&block.header(), std::move(body)));
    decoded.reset();
  }
  release_free_heap_memory();
  const double rss_before = status_mb("VmRSS");
  reset_peak();

  const auto t0 = Clock::now();
  std::optional<WorkTemplate> found_shared;
  std::optional<protowire::QuarndMessage> found_copy;
  std::thread([&] {
    if (shared) {
      found_shared.emplace(*work);
      (void)found_shared->set_nonce(12345);
    } else {
      protowire::RpcBlock copy(block);
      copy.mutable_header()->set_nonce(12345);
      found_copy.emplace();
      found_copy->mutable_submit_block_request()->mutable_block()->Swap(&copy);
    }
  }).join();
  const double worker_ms = ms_since(t0);
  auto t1 = Clock::now();
  std::string bytes;
  if (shared) {
    const auto& found = *found_shared->as_block();
    bytes = encode_submit_block_request(found.header(), found.body(), false);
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
  if (shared) {
    std::printf("the template's body written once on receipt: %.1f ms; the process holds %.1f MB\n",
                body_ms, rss_before);
    std::printf("the body of an ordinary template (300 transactions of one input and two outputs): %.1f us\n",
                ordinary_body_us());
  }
  std::printf("peak RSS above the template: %.1f MB\n", status_mb("VmHWM") - rss_before);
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
