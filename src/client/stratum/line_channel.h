#pragma once
// The outgoing line channel of a pool connection: bounded, many senders, one receiver,
// with asynchronous waits on both sides. Its waiters all run on the connection's strand;
// handles may be copied and released on any thread (wake-ups are posted to the strand).
// The receiver sees the end only once every sender is gone and every line is taken.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "client/stratum/stratum_messages.h"
#include "common/result.h"

namespace brenlow {

using StratumStrand = asio::strand<asio::any_io_executor>;

class LineChannel;

class LineSender {
 public:
  LineSender() = default;
  explicit LineSender(std::shared_ptr<LineChannel> channel);
  LineSender(const LineSender& other);
  LineSender(LineSender&& other) noexcept = default;
  LineSender& operator=(const LineSender&) = delete;
  LineSender& operator=(LineSender&& other) noexcept;
  ~LineSender();

  // Queues `line`, waiting while the channel is full; fails with "channel closed" once
  // the receiver is gone (or when the waiting coroutine is cancelled). Runs on the strand.
  asio::awaitable<Status> send(StratumLine line) const;
  void release() noexcept;

 private:
  std::shared_ptr<LineChannel> channel_;
};

class LineReceiver {
 public:
  LineReceiver() = default;
  explicit LineReceiver(std::shared_ptr<LineChannel> channel) : channel_(std::move(channel)) {}
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&&) = delete;
  ~LineReceiver();

  // The next line without waiting.
  std::optional<StratumLine> try_receive();
  // The next line, waiting for one; nullopt once every sender is gone and the buffer is
  // empty, or when the waiting coroutine is cancelled. Runs on the strand.
  asio::awaitable<std::optional<StratumLine>> receive();

 private:
  std::shared_ptr<LineChannel> channel_;
};

std::pair<LineSender, LineReceiver> make_line_channel(const StratumStrand& strand, std::size_t capacity);

}  // namespace brenlow
