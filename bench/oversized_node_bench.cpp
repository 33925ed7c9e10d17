// Memory of the node client when a node answers every stream with an oversized message.
//   oversized_node_bench node SIZE          runs a loopback node, prints its URL, answers
//                                           every call with one SIZE-byte message
//   oversized_node_bench client URL ROUNDS  connects, listens and releases the client
//                                           ROUNDS times; prints the refusal text and the
//                                           process's peak and current resident memory
// Run through bench/oversized_node_messages.sh, so the node's memory is not counted.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client/grpc/grpc_client.h"
#include "miner/miner_manager.h"
#include "peers/node_server.h"

namespace {

using namespace brenlow;

// A field of /proc/self/status in MB ("VmHWM", "VmRSS").
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}

int run_node(std::size_t size) {
  testing::NodeServer node;
  std::cout << node.url() << std::endl;
  for (;;) {
    auto call = node.accept(std::chrono::hours(1));
    if (!call) return 0;
    call->send_raw(std::string(size, '\0'));
    call->wait_read_closed(std::chrono::seconds(30));
  }
}

template <typename T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> body) {
  co_return co_await std::move(body);
}

int run_client(const std::string& url, int rounds) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  std::string first_error;
  int refused = 0;
  double peak_after_first = 0;
  for (int i = 0; i < rounds; ++i) {
    auto connected = *asio::co_spawn(io, wrapped(GrpcClient::connect(url, "quarn:bench", false)), asio::use_future).get();
    if (!connected) {
      if (first_error.empty()) first_error = "connect: " + connected.error().message;
      continue;
    }
    std::unique_ptr<GrpcClient> client = std::move(connected).value();
    Status listened;
    {
      MinerManager miner(client->block_sender(), 0, {}, io.get_executor());
      listened = *asio::co_spawn(io, wrapped(client->listen(miner)), asio::use_future).get();
    }
    client.reset();
    if (!listened.ok()) {
      ++refused;
      if (first_error.empty()) first_error = listened.error().message;
    }
    if (i == 0) peak_after_first = status_mb("VmHWM");
  }
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  std::printf("refusal: %s\n", first_error.c_str());
  std::printf("rounds: %d, refused: %d\n", rounds, refused);
  std::printf("peak RSS after the first round: %.1f MB\n", peak_after_first);
  std::printf("peak RSS: %.1f MB\n", status_mb("VmHWM"));
  std::printf("RSS at the end: %.1f MB\n", status_mb("VmRSS"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "node" && argc == 3) return run_node(std::stoull(argv[2]));
  if (mode == "client" && argc == 4) return run_client(argv[2], std::stoi(argv[3]));
  std::fprintf(stderr, "usage: %s node SIZE | client URL ROUNDS\n", argv[0]);
  return 2;
}
