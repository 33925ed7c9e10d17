#pragma once
// Shared pieces of the mining-engine tests: node block builders and a process-wide
// logger writing to a temporary file that the tests read back.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/log_setup.h"
#include "protowire.pb.h"

namespace brenlow::testing {

inline std::string hex_of(std::uint8_t byte, int count = 32) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < count; ++i) {
    s.push_back(digits[byte >> 4]);
    s.push_back(digits[byte & 15]);
  }
  return s;
}

// A header whose pre-proof-of-work hash is dfd78fcc...5b54.
inline protowire::RpcBlockHeader worked_header() {
  protowire::RpcBlockHeader h;
  h.set_version(1);
  h.add_parents()->add_parent_hashes(hex_of(0x11));
  h.set_hash_merkle_root(hex_of(0x22));
  h.set_accepted_id_merkle_root(hex_of(0x33));
  h.set_utxo_commitment(hex_of(0x44));
  h.set_timestamp(1700000000000);
  h.set_bits(0x1d00ffff);
  h.set_nonce(0x0123456789abcdefull);
  h.set_daa_score(5);
  h.set_blue_score(6);
  h.set_blue_work("abc");
  h.set_pruning_point(hex_of(0x55));
  return h;
}

inline protowire::RpcBlock worked_block() {
  protowire::RpcBlock b;
  *b.mutable_header() = worked_header();
  b.add_transactions()->set_version(3);
  b.mutable_verbose_data()->set_hash("block-hash-text");
  return b;
}

// Installs, once per test program, a Debug logger whose records go to a temporary
// file; text() reads everything logged so far.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  // Waits up to a few seconds for a record to show up.
  bool eventually_contains(const std::string& needle) const {
    for (int i = 0; i < 3000; ++i) {
      if (contains(needle)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  LogCapture() {
    char tmpl[] = "/tmp/brenlow-miner-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = (dir_ / "debug.log").string();
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    (void)log::init_logging(log::Level::Debug, log::LogOutputs{path_, out_, err_});
  }
  ~LogCapture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::string path_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

}  // namespace brenlow::testing
