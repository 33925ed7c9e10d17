// Memory of the real miner while a loopback node floods it with messages that stay inside
// the 4 MiB limit but hold about two million empty records each (2 bytes apiece on the wire).
//   node_flood_bench MINER_EXE getblock   ten GetBlockResponse messages 3 s apart, then 10 s
//                                         of silence
//   node_flood_bench MINER_EXE template   a block template of that shape every second for
//                                         45 s; the miner mines on it (hard target)
//   node_flood_bench MINER_EXE unknown    a Block payload (a kind the miner only logs) of that
//                                         shape twice a second for 30 s
//   node_flood_bench MINER_EXE finds      a block template of that shape every second for 30 s
//                                         at a target where half of all nonces win: each of the
//                                         miner's 8 threads finds a block on each template, and
//                                         the node takes every submission
// The miner runs as a child with 2 CPU threads (8 for finds); its peak (VmHWM) and current (VmRSS) resident
// memory are sampled every 250 ms from /proc. The node runs in this process, so its own
// memory is not counted.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "app/miner_process.h"
#include "peers/flood_message.h"
#include "peers/node_server.h"
#include "pow/header_fixture.h"

namespace {

using namespace brenlow;
using Clock = std::chrono::steady_clock;
using protowire::QuarndMessage;

using testing::flood_get_block_response;
using testing::flood_unknown_kind;

// Compact bits of a target of about 2^255: half of all nonces win.
constexpr std::uint32_t kEasyBits = 0x207fffff;

std::string flood_template(std::uint64_t timestamp, bool easy) {
  protowire::RpcBlockHeader header = testing::worked_header();  // a real target: no finds
  header.set_timestamp(static_cast<std::int64_t>(timestamp));
  if (easy) header.set_bits(kEasyBits);
  return testing::flood_template(header);
}

struct Memory {
  double peak_mb = 0;
  double rss_mb = 0;
};

Memory read_memory(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) m.peak_mb = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("VmRSS:", 0) == 0) m.rss_mb = std::stod(line.substr(6)) / 1024.0;
  }
  return m;
}

int count_lines_with(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc > 2 ? argv[2] : "";
  if (argc != 3 || (scenario != "getblock" && scenario != "template" && scenario != "unknown" &&
                    scenario != "finds")) {
    std::fprintf(stderr, "usage: %s MINER_EXE getblock|template|unknown|finds\n", argv[0]);
    return 2;
  }
  const bool finds = scenario == "finds";
  testing::TempDir dir;
  testing::NodeServer node;
  testing::Miner miner(std::filesystem::absolute(argv[1]),
                       {"-a", "quarn:bench", "-s", "127.0.0.1:" + std::to_string(node.port()), "-t", finds ? "8" : "2"},
                       dir.path);
  auto call = node.accept(std::chrono::seconds(20));
  if (!call || !call->receive_message()) {
    std::fprintf(stderr, "the miner did not connect\n");
    return 1;
  }
  call->send_headers();
  QuarndMessage info;
  info.mutable_get_info_response()->set_server_version("flood");
  call->send(info);
  call->receive_message();  // NotifyNewBlockTemplateRequest
  call->receive_message();  // GetBlockTemplateRequest
  QuarndMessage first;
  first.mutable_get_block_template_response()->set_is_synced(true);
  *first.mutable_get_block_template_response()->mutable_block()->mutable_header() = testing::worked_header();
  call->send(first);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::atomic<bool> sampling{true};
  Memory sampled;
  const pid_t pid = miner.pid();
  const Memory idle = read_memory(pid);
  const auto t0 = Clock::now();
  std::thread sampler([&] {
    int second = -1;
    while (sampling) {
      const Memory m = read_memory(pid);
      sampled = m;
      const int now = static_cast<int>(std::chrono::duration<double>(Clock::now() - t0).count());
      if (now != second) {
        second = now;
        std::printf("t=%3d s  RSS %7.1f MB  peak %7.1f MB\n", now, m.rss_mb, m.peak_mb);
        std::fflush(stdout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });

  // Every submission is taken as it comes, so the miner's writes never wait on the node.
  std::atomic<int> submitted{0};
  std::thread taker([&] {
    while (sampling) {
      // The envelope's key of a SubmitBlockRequest; the bytes are not decoded, which would take a second.
      if (auto bytes = call->receive(std::chrono::milliseconds(200)); bytes && bytes->rfind("\xda\x3e", 0) == 0) {
        ++submitted;
      }
    }
  });

  int sent = 0;
  std::string stdout_before;
  if (scenario == "getblock") {
    const std::string wire = flood_get_block_response();
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(3 * i));
      sent += call->send_raw(wire) ? 1 : 0;
    }
    std::this_thread::sleep_until(t0 + std::chrono::seconds(27 + 10));
  } else {
    stdout_before = miner.out();
    const bool templates = scenario != "unknown";
    const auto period = templates ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(500);
    const int count = scenario == "template" ? 45 : finds ? 30 : 60;
    const std::string unknown = templates ? std::string() : flood_unknown_kind();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(t0 + i * period);
      sent += call->send_raw(templates ? flood_template(1700000000000ull + 1000ull * i, finds) : unknown) ? 1 : 0;
    }
    std::this_thread::sleep_until(t0 + count * period);
  }
  const Memory end = read_memory(pid);
  sampling = false;
  sampler.join();
  taker.join();
  const std::string out = miner.out().substr(stdout_before.size());
  miner.stop();

  std::printf("scenario %s: %d messages of %zu bytes sent over %.0f s\n", scenario.c_str(), sent,
              scenario == "getblock" ? flood_get_block_response().size() : testing::kFloodLimitBytes,
              std::chrono::duration<double>(Clock::now() - t0).count());
  std::printf("idle before the flood: RSS %.1f MB\n", idle.rss_mb);
  std::printf("peak RSS (VmHWM): %.1f MB\n", end.peak_mb);
  std::printf("RSS at the end%s: %.1f MB\n", scenario == "getblock" ? " (10 s after the last send)" : "",
              end.rss_mb);
  if (finds) std::printf("blocks submitted: %d\n", submitted.load());
  if (scenario != "getblock") {
    std::printf("hashrate reports during the flood: %d, of them without hashes: %d\n",
                count_lines_with(out, " CPU, 0 GPU") + count_lines_with(out, "No hashes computed"),
                count_lines_with(out, "No hashes computed"));
  }
  return 0;
}
