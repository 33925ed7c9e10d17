#pragma once
// Which CPU threads wait because they have tried every nonce of their share of a narrow
// job. The hashrate report reads it to tell a mined-out job from a stall. Threads update
// it once per share and once per wait, never per nonce.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brenlow {

struct PowState;

// A job whose nonces every CPU thread has tried.
struct MinedOutJob {
  std::uint64_t job = 0;     // the miner's job number
  std::string job_id;        // the pool's job id
  std::uint64_t nonces = 0;  // the job's whole nonce space
};

class MinedOutWatch {
 public:
  explicit MinedOutWatch(std::uint16_t threads) : waiting_on_(threads, 0) {}

  // Thread `index` has tried every nonce of its share of `state`, a narrow state, and
  // now waits for new work.
  void mark(std::uint16_t index, const PowState& state);
  // Thread `index` left its wait (new work, no work or the close).
  void clear(std::uint16_t index);
  // The job every CPU thread waits on, mined out; nullopt when any thread does not (or
  // there are no threads).
  std::optional<MinedOutJob> all_mined_out() const;
  // For the report of one period: the job every CPU thread waited on at some moment since
  // the last call, or waits on now. A new job that comes just before the report, before
  // any of its nonces is counted, leaves the period idle for the old job, not stalled.
  std::optional<MinedOutJob> take_mined_out();

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> waiting_on_;  // per thread: job number + 1, 0 when not mined out
  // The job of the latest mark; when every thread waits on one job, it is this one.
  std::optional<MinedOutJob> marked_;
  std::optional<MinedOutJob> latched_;  // mined out at some moment of the current period

  std::optional<MinedOutJob> current_locked() const;
};

}  // namespace brenlow
