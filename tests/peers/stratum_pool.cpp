/*
 * Runs a TCP server that serves one client at a time for tests. A private thread runs the
 * io_context and does the work on connected sockets. A test thread either posts work to it and
 * blocks until that is done, or waits on the condition variable for the received lines, the closed
 * flag or the connection count, which the mutex guards. Each accepted connection becomes the
 * current one and closes the one before it.
 */
#include "peers/stratum_pool.h"

#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include <future>

namespace brenlow::testing {

using asio::ip::tcp;

StratumPool::StratumPool() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Binding to port 0 lets the system pick a free port, so the real number is read back here. The
  // first accept is queued before the thread starts; with no work pending, run() would return at
  // once.
  port_ = acceptor_.local_endpoint().port();
  accept_next();
  thread_ = std::thread([this] { io_.run(); });
}

StratumPool::~StratumPool() {
  // Posted because the handlers use current_ without a lock. The join must then finish before the
  // members they touch are destroyed.
  asio::post(io_, [this] {
    std::error_code ec;
    acceptor_.close(ec);
    if (current_) current_->close(ec);
    io_.stop();
  });
  thread_.join();
}

std::string StratumPool::address(const std::string& worker) const {
  std::string text = "127.0.0.1:" + std::to_string(port_);
  if (!worker.empty()) text += "/" + worker;
  return text;
}

void StratumPool::accept_next() {
  auto socket = std::make_shared<tcp::socket>(io_);
  acceptor_.async_accept(*socket, [this, socket](std::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      lines_.clear();
      peer_closed_ = false;
      ++connections_;
    }
    if (current_) {
      std::error_code ignored;
      current_->close(ignored);
    }
    current_ = socket;
    changed_.notify_all();
    std::string greeting;
    {
      std::lock_guard lock(mutex_);
      greeting = greeting_;
    }
    if (!greeting.empty()) {
      std::error_code ignored;
      asio::write(*socket, asio::buffer(greeting), ignored);
    }
    read_next(socket, std::make_shared<std::string>());
    accept_next();
  });
}

void StratumPool::read_next(std::shared_ptr<tcp::socket> socket, std::shared_ptr<std::string> buffer) {
  asio::async_read_until(*socket, asio::dynamic_buffer(*buffer), '\n',
                         [this, socket, buffer](std::error_code ec, std::size_t n) {
                           // Closing a replaced socket ends its pending read with an error, which
                           // must not mark the new connection as closed.
                           if (socket != current_) return;
                           if (ec) {
                             std::lock_guard lock(mutex_);
                             peer_closed_ = true;
                             changed_.notify_all();
                             return;
                           }
                           {
                             std::lock_guard lock(mutex_);
                             // n includes the newline: for "ab\ncd" it is 3, so "ab" is queued and
                             // "cd" stays in the buffer for the next read.
                             lines_.push_back(buffer->substr(0, n - 1));
                           }
                           buffer->erase(0, n);
                           changed_.notify_all();
                           read_next(socket, buffer);
                         });
}

std::optional<std::string> StratumPool::next_line(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [this] { return !lines_.empty(); })) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

// Blocking until the handler has run keeps its reference to done valid and means the write was
// tried before the call returns. Calling this on the io thread would deadlock. With no connection
// yet, the bytes are dropped.
void StratumPool::send(std::string bytes) {
  std::promise<void> done;
  asio::post(io_, [this, &done, bytes = std::make_shared<std::string>(std::move(bytes))] {
    if (current_) {
      std::error_code ec;
      asio::write(*current_, asio::buffer(*bytes), ec);
    }
    done.set_value();
  });
  done.get_future().wait();
}

void StratumPool::close_connection() {
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    if (current_) {
      std::error_code ec;
      current_->shutdown(tcp::socket::shutdown_both, ec);
      current_->close(ec);
    }
    done.set_value();
  });
  done.get_future().wait();
}

void StratumPool::reset_connection() {
  std::promise<void> done;
  asio::post(io_, [this, &done] {
    if (current_) {
      std::error_code ec;
      // A zero linger time makes the close send a reset instead of an orderly end.
      current_->set_option(asio::socket_base::linger(true, 0), ec);
      current_->close(ec);
    }
    done.set_value();
  });
  done.get_future().wait();
}

bool StratumPool::wait_peer_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return peer_closed_; });
}

void StratumPool::greet_with(std::string bytes) {
  std::lock_guard lock(mutex_);
  greeting_ = std::move(bytes);
}

bool StratumPool::wait_connections(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this, count] { return connections_ >= count; });
}

int StratumPool::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

}  // namespace brenlow::testing
