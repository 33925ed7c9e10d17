/*
 * Keeps the books on shares in bounded memory: those waiting for the pool's reply, the block
 * hashes already reported, and the nonces sent for each job. The first two are process-wide and
 * take a mutex in their public methods; the nonce tables have no lock and need a single user at a
 * time. Pending shares are found by request id but dropped by age, and beyond a bound the oldest
 * data goes first.
 */
#include "client/stratum/share_stats.h"

#include <iterator>
#include <utility>

namespace brenlow {

const std::string& PendingShare::job_id() const noexcept {
  static const std::string none;
  return job ? *job : none;
}

const std::shared_ptr<ShareStats>& ShareStats::global() {
  static const std::shared_ptr<ShareStats> instance = std::make_shared<ShareStats>();
  return instance;
}

// The caller must hold mutex_ and pass a valid iterator. `out` takes the share first, because it
// may own the last reference to the job id text that is measured below.
std::optional<PendingShare> ShareStats::take_locked(std::unordered_map<std::uint32_t, Entry>::iterator it) {
  std::optional<PendingShare> out(std::move(it->second.share));
  by_age_.erase(it->second.age);
  pending_.erase(it);
  if (const std::string* job = out->job.get()) {
    auto refs = job_refs_.find(job);
    // Bytes are given back only with a job's last entry: three shares holding one 40-byte id count
    // 40 bytes, not 120.
    if (refs != job_refs_.end() && --refs->second == 0) {
      job_id_bytes_ -= job->size();
      job_refs_.erase(refs);
    }
  }
  return out;
}

void ShareStats::insert(std::uint32_t id, PendingShare share) {
  std::vector<PendingShare> released;  // released after the lock
  std::lock_guard lock(mutex_);
  if (auto it = pending_.find(id); it != pending_.end()) released.push_back(std::move(*take_locked(it)));
  if (const std::string* job = share.job.get()) {
    // References are counted by the string's address, so equal texts in two separate objects count
    // twice.
    if (job_refs_[job]++ == 0) job_id_bytes_ += job->size();
  }
  const std::uint64_t age = next_age_++;
  by_age_.emplace(age, id);
  pending_.emplace(id, Entry{std::move(share), age});
  // Ages only grow, so the first one in by_age_ marks the oldest entry. A lone share whose job id
  // exceeds the byte bound stays.
  while (pending_.size() > kMaxPendingShares || (job_id_bytes_ > kMaxPendingJobIdBytes && pending_.size() > 1)) {
    released.push_back(std::move(*take_locked(pending_.find(by_age_.begin()->second))));
  }
}

std::optional<PendingShare> ShareStats::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  return take_locked(it);
}

std::size_t ShareStats::size() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::size_t ShareStats::job_id_bytes() const {
  std::lock_guard lock(mutex_);
  return job_id_bytes_;
}

const std::shared_ptr<ReportedBlocks>& ReportedBlocks::global() {
  static const std::shared_ptr<ReportedBlocks> instance = std::make_shared<ReportedBlocks>();
  return instance;
}

bool ReportedBlocks::add(std::string hash) {
  std::deque<std::string> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  if (hashes_.contains(hash)) return false;
  bytes_ += hash.size();
  order_.push_back(std::move(hash));
  // The view must point at the text inside the deque; `hash` has been moved from by now.
  hashes_.insert(order_.back());
  while (order_.size() > kMaxReportedBlocks || (bytes_ > kMaxReportedBlockBytes && order_.size() > 1)) {
    // The view is erased while its text is still in place, before the move below empties it.
    hashes_.erase(order_.front());
    bytes_ -= order_.front().size();
    dropped.push_back(std::move(order_.front()));
    order_.pop_front();
  }
  return true;
}

void ReportedBlocks::clear() {
  std::deque<std::string> dropped;
  std::lock_guard lock(mutex_);
  hashes_.clear();
  dropped.swap(order_);
  bytes_ = 0;
}

std::size_t ReportedBlocks::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

std::size_t ReportedBlocks::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

// ---- NonceSet ----

std::size_t NonceSet::slot_of(std::uint64_t nonce) const noexcept {
  // Nonces of one job often differ in a few low or scattered bits: mix them all in.
  std::uint64_t h = nonce ^ (nonce >> 31);
  h *= 0x9e3779b97f4a7c15ull;
  h ^= h >> 29;
  // The mask acts as a modulo only because the table size is a power of two, 16 and then doubled;
  // the table must not be empty here.
  return static_cast<std::size_t>(h) & (slots_.size() - 1);
}

bool NonceSet::contains(std::uint64_t nonce) const noexcept {
  if (nonce == 0) return has_zero_;
  if (slots_.empty()) return false;
  // The walk ends at a free slot, as insert() leaves at least half of them free.
  for (std::size_t i = slot_of(nonce);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i] == nonce) return true;
    if (slots_[i] == 0) return false;
  }
}

bool NonceSet::insert(std::uint64_t nonce) {
  if (nonce == 0) {
    if (has_zero_) return false;
    has_zero_ = true;
    ++size_;
    return true;
  }
  // With 16 slots the eighth nonce still fits, as (7 + 1) * 2 = 16, and the ninth doubles the
  // table first.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  std::size_t i = slot_of(nonce);
  for (; slots_[i] != 0; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i] == nonce) return false;
  }
  slots_[i] = nonce;
  ++size_;
  return true;
}

void NonceSet::grow() {
  std::vector<std::uint64_t> old(slots_.empty() ? 16 : slots_.size() * 2, 0);
  old.swap(slots_);
  for (std::uint64_t nonce : old) {
    if (nonce == 0) continue;
    std::size_t i = slot_of(nonce);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = nonce;
  }
}

// ---- SentShares ----

void SentShares::forget_oldest() {
  nonces_ -= jobs_.front().nonces.size();
  jobs_.pop_front();
}

SentShares::Added SentShares::add(const std::string& job_id, std::uint64_t nonce) {
  // Shares mostly belong to the newest job: look from the back.
  auto it = jobs_.end();
  for (auto r = jobs_.rbegin(); r != jobs_.rend(); ++r) {
    if (*r->id == job_id) {
      // base() lies one past the element of `r`, so one step back gives its forward iterator.
      it = std::prev(r.base());
      break;
    }
  }
  if (it == jobs_.end()) {
    if (jobs_.size() == kRememberedJobs) forget_oldest();
    jobs_.push_back(Job{std::make_shared<const std::string>(job_id), {}, false});
  } else if (std::next(it) != jobs_.end()) {
    Job used = std::move(*it);
    jobs_.erase(it);
    jobs_.push_back(std::move(used));
  }
  Job& job = jobs_.back();
  if (job.nonces.contains(nonce)) return {};
  Added out{job.id, false};
  // Nonces stored before the job filled up were caught above; new ones pass without being stored.
  if (job.full) return out;
  while (nonces_ >= kMaxRememberedNonces && jobs_.size() > 1) forget_oldest();
  if (nonces_ >= kMaxRememberedNonces) {
    job.full = true;
    out.job_full = true;
    return out;
  }
  job.nonces.insert(nonce);
  ++nonces_;
  return out;
}

std::size_t SentShares::bytes() const noexcept {
  std::size_t total = 0;
  for (const auto& job : jobs_) total += sizeof(Job) + job.nonces.bytes() + job.id->capacity();
  return total;
}

}  // namespace brenlow
