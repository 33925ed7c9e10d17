#pragma once
// Pieces shared by the miner and GPU worker tests: easy templates, proof checks, and a
// way for a test to run the hashrate report's ticks itself.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "miner/found_block.h"
#include "miner/miner_test_support.h"
#include "miner/pow_state.h"
#include "miner/work_template.h"

namespace brenlow::testing {

// Compact bits for a target of about 2^255: half of all nonces win.
inline constexpr std::uint32_t kEasyBits = 0x207fffff;

inline protowire::RpcBlock easy_node_block() {
  protowire::RpcBlock block = worked_block();
  block.mutable_header()->set_bits(kEasyBits);
  block.mutable_header()->set_nonce(0);
  return block;
}

inline WorkTemplate easy_block() { return WorkTemplate(WorkTemplate::Block::from_rpc_block(easy_node_block())); }

// A pool job where about one nonce in `odds` wins.
inline WorkTemplate easy_job(std::string id, std::uint64_t odds, std::uint64_t mask, std::uint64_t fixed) {
  WorkTemplate::StratumJob job;
  job.job_id = std::move(id);
  job.header_hash = Uint256(0x1111, 0x2222, 0x3333, 0x4444);
  job.timestamp = 1700000000;
  job.nonce = fixed;
  job.target = Uint256(~0ull, ~0ull, ~0ull, ~0ull / odds);
  job.nonce_mask = mask;
  job.nonce_fixed = fixed;
  return WorkTemplate(std::move(job));
}

inline std::uint64_t nonce_of(const WorkTemplate& t) {
  return t.is_block() ? t.as_block()->header()->nonce() : t.as_job()->nonce;
}

// The find's nonce meets the target of the template it was found for.
inline void expect_valid_proof(const WorkTemplate& found) {
  auto state = PowState::create(found, 0);
  ASSERT_TRUE(state.ok());
  const std::uint64_t nonce = nonce_of(found);
  EXPECT_LE(state->pow_value(nonce), state->target) << "nonce " << nonce;
}

// The Debug record that starts every report of the hashrate task (not its silent first tick).
inline const std::string kReportRecord = "brenlow_miner::miner: Logging hashrate, duration: ";

// Runs `io`'s handlers on the calling thread until the hashrate task has made `reports`
// more reports. While no other thread runs `io`, the task reports only inside this call,
// so a test decides what each period has seen. A report due long ago runs at once. Fails
// once kEventLimit has passed without them.
inline ::testing::AssertionResult run_report_ticks(asio::io_context& io, std::size_t reports) {
  const auto& log = LogCapture::instance();
  const auto made = [&] { return count_in(log.text(), kReportRecord); };
  const std::size_t target = made() + reports;
  const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
  while (made() < target) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      const std::string why = "no hashrate report record (\"" + kReportRecord + "\") within " +
                              std::to_string(kEventLimit.count()) + " s: " + std::to_string(target - made()) +
                              " of " + std::to_string(reports) + " reports missing";
      // Said on standard error as well: the test may hold standard output captured.
      std::cerr << "run_report_ticks: " << why << std::endl;
      return ::testing::AssertionFailure() << why;
    }
    if (io.run_one_for(deadline - now) == 0 && io.stopped()) {
      return ::testing::AssertionFailure() << "the hashrate task ended";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace brenlow::testing
