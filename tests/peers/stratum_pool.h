#pragma once
// A small stratum pool for tests: a real TCP server on 127.0.0.1 that records the JSON
// lines a client sends and writes whatever bytes the test gives it.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/wait.h"

namespace brenlow::testing {

class StratumPool {
 public:
  StratumPool();
  ~StratumPool();
  StratumPool(const StratumPool&) = delete;
  StratumPool& operator=(const StratumPool&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "127.0.0.1:<port>" followed by "/" and `worker` when one is given.
  std::string address(const std::string& worker) const;

  // The next line (without "\n") the client sent on the current connection.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = kEventLimit);
  // Writes `bytes` to the current connection.
  void send(std::string bytes);
  // Closes the current connection.
  void close_connection();
  // Resets the current connection: the client's next read or write fails.
  void reset_connection();
  // Waits until the client has shut down its sending direction (or closed).
  bool wait_peer_closed(std::chrono::milliseconds limit = kEventLimit);
  int connections() const;
  // Waits until the pool has accepted `count` connections in all; a line of a new connection
  // is only read once it has been accepted (lines of the one before are dropped then).
  bool wait_connections(int count, std::chrono::milliseconds limit = kEventLimit);
  // Bytes written to every connection as soon as it is accepted (set before clients connect).
  void greet_with(std::string bytes);

 private:
  void accept_next();
  void read_next(std::shared_ptr<asio::ip::tcp::socket> socket, std::shared_ptr<std::string> buffer);

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<asio::ip::tcp::socket> current_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool peer_closed_ = false;
  int connections_ = 0;
  std::string greeting_;
};

}  // namespace brenlow::testing
