#include "client/stratum/share_stats.h"

namespace brenlow {

const std::shared_ptr<ShareStats>& ShareStats::global() {
  static const std::shared_ptr<ShareStats> instance = std::make_shared<ShareStats>();
  return instance;
}

void ShareStats::insert(std::uint32_t id, PendingShare share) {
  std::optional<PendingShare> replaced;
  std::optional<PendingShare> expired;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = pending_.try_emplace(id, std::move(share));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(share);
    }
    if (auto old = pending_.find(id - kMaxPendingShares); old != pending_.end()) {
      expired.emplace(std::move(old->second));
      pending_.erase(old);
    }
  }
  // Released outside the lock.
}

std::optional<PendingShare> ShareStats::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  std::optional<PendingShare> out(std::move(it->second));
  pending_.erase(it);
  return out;
}

std::size_t ShareStats::size() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

const std::shared_ptr<ReportedBlocks>& ReportedBlocks::global() {
  static const std::shared_ptr<ReportedBlocks> instance = std::make_shared<ReportedBlocks>();
  return instance;
}

bool ReportedBlocks::add(std::string hash) {
  std::lock_guard lock(mutex_);
  return hashes_.insert(std::move(hash)).second;
}

void ReportedBlocks::clear() {
  std::unordered_set<std::string> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(hashes_);
}

}  // namespace brenlow
