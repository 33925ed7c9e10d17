#pragma once
// Share bookkeeping: the shares awaiting the pool's reply and the block hashes already
// reported (both outlive pool connections), and the nonces one connection has submitted.
// Each is bounded in what it can hold, whatever a pool sends.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace brenlow {

// A share sent to the pool whose reply has not come yet.
struct PendingShare {
  // The job id, one copy shared by every share of the job.
  std::shared_ptr<const std::string> job;
  std::uint64_t timestamp = 0;  // the job's, for the "Block found" record
  std::uint64_t nonce = 0;

  const std::string& job_id() const noexcept;
};

// Most pending shares kept, and most bytes of job ids they may hold (each distinct id
// counted once); beyond either the oldest entries are dropped.
inline constexpr std::size_t kMaxPendingShares = std::size_t{1} << 16;
inline constexpr std::size_t kMaxPendingJobIdBytes = std::size_t{8} << 20;

class ShareStats {
 public:
  // The process-wide record, created on first use and never released.
  static const std::shared_ptr<ShareStats>& global();

  // Stores `share` under `id`, replacing (and releasing) an older entry under that id,
  // then drops the oldest entries while over either bound.
  void insert(std::uint32_t id, PendingShare share);
  std::optional<PendingShare> remove(std::uint32_t id);
  std::size_t size() const;
  // Bytes of the distinct job ids the entries hold.
  std::size_t job_id_bytes() const;

 private:
  struct Entry {
    PendingShare share;
    std::uint64_t age;  // insertion order
  };
  std::optional<PendingShare> take_locked(std::unordered_map<std::uint32_t, Entry>::iterator it);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> pending_;
  std::map<std::uint64_t, std::uint32_t> by_age_;
  std::unordered_map<const std::string*, std::size_t> job_refs_;  // job id -> entries holding it
  std::size_t job_id_bytes_ = 0;
  std::uint64_t next_age_ = 0;
};

// Most block hashes remembered, and most bytes of hash text; beyond either the oldest are
// forgotten. A pool reports a handful of blocks between clearings, with 64-digit hashes.
inline constexpr std::size_t kMaxReportedBlocks = std::size_t{1} << 12;
inline constexpr std::size_t kMaxReportedBlockBytes = std::size_t{4} << 20;

class ReportedBlocks {
 public:
  static const std::shared_ptr<ReportedBlocks>& global();

  // True when `hash` was not in the set yet. The newest hash is always kept.
  bool add(std::string hash);
  void clear();
  std::size_t size() const;
  // Bytes of the hash texts kept.
  std::size_t bytes() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> order_;                // oldest first; its elements never move
  std::unordered_set<std::string_view> hashes_;  // views of order_'s texts
  std::size_t bytes_ = 0;
};

// A set of 64-bit nonces in one flat table: 8 bytes a slot, at most half the slots used.
class NonceSet {
 public:
  // True when `nonce` was not in the set yet.
  bool insert(std::uint64_t nonce);
  bool contains(std::uint64_t nonce) const noexcept;
  std::size_t size() const noexcept { return size_; }
  std::size_t bytes() const noexcept { return slots_.capacity() * sizeof(std::uint64_t); }

 private:
  std::size_t slot_of(std::uint64_t nonce) const noexcept;
  void grow();

  std::vector<std::uint64_t> slots_;  // 0 marks a free slot; nonce 0 is kept aside
  std::size_t size_ = 0;
  bool has_zero_ = false;
};

// Jobs whose submitted nonces one connection remembers (the most recent ones; a pool
// takes shares of its current job and perhaps the few before), and most nonces kept.
inline constexpr std::size_t kRememberedJobs = 8;
inline constexpr std::size_t kMaxRememberedNonces = std::size_t{1} << 19;

// The nonces one connection has submitted, by job, so that no share of a live job is sent
// twice. Jobs that had no share for a while (beyond the kRememberedJobs most recent) are
// forgotten; so are older jobs when the nonces reach their bound.
class SentShares {
 public:
  struct Added {
    std::shared_ptr<const std::string> job;  // null: already submitted, drop the share
    // Set once per job, when the job alone holds the bound: its further nonces are still
    // submitted but no longer remembered.
    bool job_full = false;
  };
  Added add(const std::string& job_id, std::uint64_t nonce);

  std::size_t job_count() const noexcept { return jobs_.size(); }
  std::size_t nonce_count() const noexcept { return nonces_; }
  std::size_t bytes() const noexcept;

 private:
  struct Job {
    std::shared_ptr<const std::string> id;
    NonceSet nonces;
    bool full = false;
  };
  void forget_oldest();

  std::deque<Job> jobs_;  // the most recently used last
  std::size_t nonces_ = 0;
};

}  // namespace brenlow
