#pragma once
// Share bookkeeping that outlives pool connections: the shares awaiting the pool's reply,
// and the block hashes already reported.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "miner/work_template.h"

namespace brenlow {

// A share sent to the pool whose reply has not come yet.
struct PendingShare {
  std::string job_id;
  WorkTemplate work_template;  // the found job with its nonce
};

// Pending shares kept per run of message ids: inserting id N drops id N - this, so a pool
// that never replies cannot grow the map without bound.
inline constexpr std::uint32_t kMaxPendingShares = 1u << 16;

class ShareStats {
 public:
  // The process-wide record, created on first use and never released.
  static const std::shared_ptr<ShareStats>& global();

  // Stores `share` under `id`, replacing (and releasing) an older entry, and drops the
  // entry kMaxPendingShares ids back.
  void insert(std::uint32_t id, PendingShare share);
  std::optional<PendingShare> remove(std::uint32_t id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, PendingShare> pending_;
};

class ReportedBlocks {
 public:
  static const std::shared_ptr<ReportedBlocks>& global();

  // True when `hash` was not in the set yet.
  bool add(std::string hash);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> hashes_;
};

}  // namespace brenlow
