#include "miner/mined_out.h"

#include <fmt/format.h>

#include "miner/nonce_space.h"
#include "miner/pow_state.h"

namespace brenlow {

void MinedOutWatch::mark(std::uint16_t index, const PowState& state) {
  std::lock_guard lock(mutex_);
  if (index >= waiting_on_.size()) return;
  waiting_on_[index] = state.job_id + 1;
  if (!marked_ || marked_->job != state.job_id) {
    const auto* job = state.work ? state.work->as_job() : nullptr;
    // Node blocks are mined over the full space and never run out; the job number would
    // stand in for an id.
    marked_ = MinedOutJob{state.job_id, job ? job->job_id : fmt::format("{}", state.job_id),
                          narrow_nonce_space_size(state.nonce_mask, state.nonce_fixed)};
  }
  if (auto now = current_locked()) latched_ = std::move(now);
}

void MinedOutWatch::clear(std::uint16_t index) {
  std::lock_guard lock(mutex_);
  if (index < waiting_on_.size()) waiting_on_[index] = 0;
}

std::optional<MinedOutJob> MinedOutWatch::all_mined_out() const {
  std::lock_guard lock(mutex_);
  return current_locked();
}

std::optional<MinedOutJob> MinedOutWatch::take_mined_out() {
  std::lock_guard lock(mutex_);
  auto now = current_locked();
  // Still mined out now means mined out at the start of the next period as well.
  auto result = now ? now : std::move(latched_);
  latched_ = std::move(now);
  return result;
}

std::optional<MinedOutJob> MinedOutWatch::current_locked() const {
  if (waiting_on_.empty() || !marked_) return std::nullopt;
  for (const std::uint64_t w : waiting_on_) {
    if (w != marked_->job + 1) return std::nullopt;
  }
  return marked_;
}

}  // namespace brenlow
