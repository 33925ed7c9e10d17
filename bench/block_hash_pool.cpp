// A stratum pool on 127.0.0.1 that accepts every share and names a new, long block hash
// in each verdict, for measuring what the miner keeps of such replies.
// Usage: block_hash_pool [HASH_CHARS] [DIFFICULTY]
// Prints "port N" once listening; on SIGTERM or SIGINT prints "shares N" and exits.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "peers/stratum_pool.h"

namespace {

// The id of a request line, or -1 when it has none.
long long request_id(const std::string& line) {
  const auto pos = line.find("\"id\":");
  if (pos == std::string::npos) return -1;
  return std::strtoll(line.c_str() + pos + 5, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t hash_chars = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 48000;
  const std::string difficulty = argc > 2 ? argv[2] : "9.5367431640625e-07";  // 2^-20

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread inherits it
  std::atomic<bool> stop{false};
  std::thread([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    stop = true;
  }).detach();

  brenlow::testing::StratumPool pool;
  std::printf("port %u\n", pool.port());
  std::fflush(stdout);

  std::uint64_t shares = 0;
  while (!stop) {
    const auto line = pool.next_line(std::chrono::milliseconds(100));
    if (!line) continue;
    const std::string id = std::to_string(request_id(*line));
    if (line->find("\"mining.subscribe\"") != std::string::npos) {
      pool.send("{\"id\":" + id + ",\"result\":[[[\"mining.notify\",\"ab\"]],\"ab12\",6]}\n");
    } else if (line->find("\"mining.authorize\"") != std::string::npos) {
      pool.send("{\"id\":" + id + ",\"result\":true}\n"
                "{\"id\":null,\"method\":\"mining.set_difficulty\",\"params\":[" + difficulty + "]}\n"
                "{\"id\":null,\"method\":\"mining.notify\",\"params\":[\"job1\",[1,2,3,4],1700000000]}\n");
    } else if (line->find("\"mining.submit\"") != std::string::npos) {
      std::string hash = std::to_string(shares++) + "-";
      hash.resize(hash_chars, 'b');
      pool.send("{\"id\":" + id + ",\"result\":{\"accepted\":true,\"block_hash\":\"" + hash + "\"}}\n");
    }
  }
  std::printf("shares %llu\n", static_cast<unsigned long long>(shares));
  std::fflush(stdout);
  std::_Exit(0);
}
