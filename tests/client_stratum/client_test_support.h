#pragma once
// A multi-threaded asio runtime for the pool client tests, and helpers to drive a client
// against the loopback pool.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/stratum/stratum_client.h"
#include "client_stratum/stratum_test_support.h"
#include "miner/miner_manager.h"

namespace brenlow::testing {

class Runtime {
 public:
  explicit Runtime(int threads = 2) : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(mutex_);
        ++finished_;
        all_finished_.notify_all();
      });
    }
  }
  ~Runtime() {
    // What is already queued runs first: a released client's stop of its tasks, without
    // which a share task would stay waiting on the found-share channel that a worker the
    // miner gave up on (slow to stop under a sanitizer) completes later, into a freed runtime.
    // The work then runs out by itself; what is left after the limit is a client's operation
    // or task that never ended, and fails the test.
    guard_.reset();
    {
      std::unique_lock lock(mutex_);
      if (!all_finished_.wait_for(lock, kEventLimit, [this] { return finished_ == threads_.size(); })) {
        ADD_FAILURE() << "work was still queued on the runtime " << kEventLimit.count()
                      << " s after the test let go of it: a client left an operation or a task running";
        io_.stop();
      }
    }
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() noexcept { return io_; }

  // Runs `op` on the runtime and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> op) {
    return start(std::move(op)).get();
  }
  template <typename T>
  std::future<T> start(asio::awaitable<T> op) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(
        io_,
        [op = std::move(op), promise]() mutable -> asio::awaitable<void> { promise->set_value(co_await std::move(op)); },
        asio::detached);
    return future;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable all_finished_;
  std::size_t finished_ = 0;
};

// A connected, registered client with its miner and a running listen.
struct PoolSession {
  Runtime& runtime;
  std::unique_ptr<StratumClient> client;
  std::unique_ptr<MinerManager> miner;
  std::future<Status> listening;

  // Connects and registers; `cpu_threads` workers mine for the client.
  static std::optional<PoolSession> open(Runtime& runtime, const std::string& address, std::optional<std::string> password,
                                         std::uint16_t cpu_threads) {
    auto connected = runtime.run(StratumClient::connect(address, "quarn:qtest", std::move(password)));
    if (!connected) return std::nullopt;
    PoolSession s{runtime, std::move(*connected), nullptr, {}};
    if (!runtime.run(s.client->register_client()).ok()) return std::nullopt;
    s.miner = std::make_unique<MinerManager>(s.client->block_sender(), cpu_threads, std::span<Plugin* const>{},
                                             runtime.io().get_executor());
    s.listening = runtime.start(s.client->listen(*s.miner));
    return s;
  }

  // The result of listen, or nullopt when it has not ended within `limit`.
  std::optional<Status> result(std::chrono::milliseconds limit = kEventLimit) {
    if (listening.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return listening.get();
  }

  // Releases the miner, then the client, as a client run does.
  void release() {
    miner.reset();
    client.reset();
  }
  ~PoolSession() {
    // A listen still running uses the client and the miner: after a failed check that left
    // the connection open they are given up rather than freed under it.
    if (listening.valid() && listening.wait_for(kEventLimit) != std::future_status::ready) {
      (void)miner.release();
      (void)client.release();
      return;
    }
    release();
  }
  PoolSession(Runtime& r, std::unique_ptr<StratumClient> c, std::unique_ptr<MinerManager> m, std::future<Status> f)
      : runtime(r), client(std::move(c)), miner(std::move(m)), listening(std::move(f)) {}
  PoolSession(PoolSession&&) = default;
};

}  // namespace brenlow::testing
