#pragma once
// The single-value broadcast from template processing to the worker threads.
//
// One publisher (the miner) replaces the value and bumps a version; every worker owns a
// receiver that remembers the last version it took, so asking "anything new?" is two
// atomic loads while mining. Each reader takes its own copy of the value, so no lock is
// held while hashing. Generic over the work type so it can be tested on its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace brenlow {

// The slot's other side is gone: no receiver left to publish to, or the publisher
// released while a receiver looks.
struct ChannelClosed {
  static constexpr std::string_view message() noexcept { return "Channel is closed"; }
  static constexpr std::string_view debug() noexcept { return "ChannelClosed(())"; }
  bool operator==(const ChannelClosed&) const = default;
};

template <typename W>
class BasicSlotValue {
 public:
  enum Kind { NoWork, CloseCommand, Work };

  BasicSlotValue() = default;
  BasicSlotValue(Kind kind) : kind_(kind == Work ? NoWork : kind) {}  // NOLINT(implicit)
  explicit BasicSlotValue(W work) : kind_(Work), work_(std::make_unique<W>(std::move(work))) {}
  // Copying copies the work (each reader gets its own); moving is a pointer move, which
  // keeps the publisher's swap under the write lock short.
  BasicSlotValue(const BasicSlotValue& other)
      : kind_(other.kind_), work_(other.work_ ? std::make_unique<W>(*other.work_) : nullptr) {}
  BasicSlotValue(BasicSlotValue&&) noexcept = default;
  BasicSlotValue& operator=(const BasicSlotValue& other) {
    if (this != &other) *this = BasicSlotValue(other);
    return *this;
  }
  BasicSlotValue& operator=(BasicSlotValue&&) noexcept = default;

  Kind kind() const noexcept { return kind_; }
  bool is_work() const noexcept { return kind_ == Work; }
  W& work() & { return *work_; }
  const W& work() const& { return *work_; }
  W&& work() && { return std::move(*work_); }

 private:
  Kind kind_ = NoWork;
  std::unique_ptr<W> work_;
};

template <typename W>
class BasicTemplateSlot;

namespace slot_detail {

template <typename W>
struct Record {
  std::shared_mutex value_lock;
  BasicSlotValue<W> value;           // guarded by value_lock
  std::atomic<std::uint64_t> version{1};  // changed only under the write lock
  std::atomic<std::uint64_t> receivers{1};
  std::atomic<bool> open{true};
  std::mutex wake_mutex;
  std::condition_variable_any wake;
  std::size_t sleeping = 0;  // guarded by wake_mutex; lets a test see that a receiver sleeps

  // A copy of the value together with the version it belongs to, read under one lock,
  // so a receiver never records a version older than the value it took.
  std::pair<BasicSlotValue<W>, std::uint64_t> snapshot() {
    std::shared_lock lock(value_lock);
    return {value, version.load(std::memory_order_relaxed)};
  }

  void wake_all() {
    std::lock_guard lock(wake_mutex);
    wake.notify_all();
  }
};

}  // namespace slot_detail

template <typename W>
class BasicSlotPublisher {
 public:
  BasicSlotPublisher() = default;
  BasicSlotPublisher(const BasicSlotPublisher&) = delete;
  BasicSlotPublisher& operator=(const BasicSlotPublisher&) = delete;
  BasicSlotPublisher(BasicSlotPublisher&&) noexcept = default;
  BasicSlotPublisher& operator=(BasicSlotPublisher&& other) noexcept {
    if (this != &other) {
      close();
      record_ = std::move(other.record_);
    }
    return *this;
  }
  ~BasicSlotPublisher() { close(); }

  // Replaces the value and wakes every waiting receiver. With no receiver left the
  // value is dropped, the version stays, and ChannelClosed comes back.
  Result<void, ChannelClosed> publish(BasicSlotValue<W> value) {
    if (!record_ || record_->receivers.load(std::memory_order_acquire) == 0) return ChannelClosed{};
    {
      std::unique_lock lock(record_->value_lock);
      std::swap(record_->value, value);
      record_->version.fetch_add(1, std::memory_order_release);
    }
    // `value` now holds the previous one; it is released here, outside the lock.
    record_->wake_all();
    return {};
  }

  // Closes the slot: waiting receivers wake and see ChannelClosed. The stored value
  // lives on until the last receiver is released.
  void close() noexcept {
    if (!record_) return;
    record_->open.store(false, std::memory_order_release);
    record_->wake_all();
    record_.reset();
  }

  std::uint64_t receiver_count() const noexcept {
    return record_ ? record_->receivers.load(std::memory_order_acquire) : 0;
  }
  std::uint64_t version() const noexcept {
    return record_ ? record_->version.load(std::memory_order_acquire) : 0;
  }

 private:
  friend class BasicTemplateSlot<W>;
  explicit BasicSlotPublisher(std::shared_ptr<slot_detail::Record<W>> r) : record_(std::move(r)) {}
  std::shared_ptr<slot_detail::Record<W>> record_;
};

template <typename W>
class BasicSlotReceiver {
 public:
  using Value = BasicSlotValue<W>;

  BasicSlotReceiver() = default;
  BasicSlotReceiver(const BasicSlotReceiver& other) : record_(other.record_), last_seen_(other.last_seen_) {
    if (record_) record_->receivers.fetch_add(1, std::memory_order_acq_rel);
  }
  BasicSlotReceiver(BasicSlotReceiver&& other) noexcept
      : record_(std::move(other.record_)), last_seen_(other.last_seen_) {}
  BasicSlotReceiver& operator=(BasicSlotReceiver other) noexcept {
    std::swap(record_, other.record_);
    std::swap(last_seen_, other.last_seen_);
    return *this;
  }
  ~BasicSlotReceiver() { release(); }

  // Blocks until a version this receiver has not taken exists, then returns a copy of
  // the value. No time limit: woken by every publish and by the close. Spurious
  // wake-ups go back to sleep, so the same version is never handed out twice. A stop
  // request ends the wait as if the close command had been published.
  Result<Value, ChannelClosed> wait_for_update(std::stop_token stop = {}) {
    if (!record_) return ChannelClosed{};
    auto& r = *record_;
    if (!r.open.load(std::memory_order_acquire)) return ChannelClosed{};
    if (r.version.load(std::memory_order_acquire) != last_seen_) return take();
    std::unique_lock lock(r.wake_mutex);
    ++r.sleeping;
    const bool woken = r.wake.wait(lock, stop, [&] {
      return !r.open.load(std::memory_order_acquire) ||
             r.version.load(std::memory_order_acquire) != last_seen_;
    });
    --r.sleeping;
    if (!woken) return Value(Value::CloseCommand);
    if (!r.open.load(std::memory_order_acquire)) return ChannelClosed{};
    return take();
  }

  // Non-blocking: nullopt when nothing was published since the last take. Two atomic
  // loads and no lock unless something changed.
  Result<std::optional<Value>, ChannelClosed> check_for_update() {
    if (!record_) return ChannelClosed{};
    auto& r = *record_;
    if (!r.open.load(std::memory_order_acquire)) return ChannelClosed{};
    if (r.version.load(std::memory_order_acquire) == last_seen_) return std::optional<Value>{};
    return std::optional<Value>(take());
  }

  // Sleeps up to `timeout`, less when something is published, the slot closes or `stop`
  // is requested. Takes nothing: the caller looks with check_for_update afterwards.
  void pause_unless_updated(std::chrono::milliseconds timeout, std::stop_token stop = {}) {
    if (!record_) return;
    auto& r = *record_;
    std::unique_lock lock(r.wake_mutex);
    ++r.sleeping;
    (void)r.wake.wait_for(lock, stop, timeout, [&] {
      return !r.open.load(std::memory_order_acquire) ||
             r.version.load(std::memory_order_acquire) != last_seen_;
    });
    --r.sleeping;
  }

  std::uint64_t last_seen() const noexcept { return last_seen_; }

  // Receivers of this slot inside a wait or a pause. Seen under the wake lock, so a counted
  // receiver has released it and sleeps: a wake-up from now on reaches it.
  std::size_t sleeping_receivers() const {
    if (!record_) return 0;
    std::lock_guard lock(record_->wake_mutex);
    return record_->sleeping;
  }

  // Drops this receiver; the slot counts one receiver less. Wakes nobody.
  void release() noexcept {
    if (!record_) return;
    record_->receivers.fetch_sub(1, std::memory_order_acq_rel);
    record_.reset();
  }

 private:
  friend class BasicTemplateSlot<W>;
  explicit BasicSlotReceiver(std::shared_ptr<slot_detail::Record<W>> r) : record_(std::move(r)) {}

  Value take() {
    auto [value, version] = record_->snapshot();
    last_seen_ = version;
    return std::move(value);
  }

  std::shared_ptr<slot_detail::Record<W>> record_;
  std::uint64_t last_seen_ = 0;  // below the first version, so the first look reports
};

template <typename W>
class BasicTemplateSlot {
 public:
  // A new slot holding NoWork at version 1, with its publisher and a first receiver
  // (last_seen 0).
  static std::pair<BasicSlotPublisher<W>, BasicSlotReceiver<W>> create() {
    auto record = std::make_shared<slot_detail::Record<W>>();
    BasicSlotPublisher<W> publisher(record);
    BasicSlotReceiver<W> receiver(std::move(record));
    return {std::move(publisher), std::move(receiver)};
  }
};

}  // namespace brenlow
