#pragma once
// A loopback Quarn node for the tests: a real gRPC server on 127.0.0.1 that accepts any
// method as a bidirectional stream of raw buffers. The test plays the node with blocking
// calls: accept a call, read what the client sent, write answers, end the stream.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/wait.h"
#include "protowire.pb.h"

namespace brenlow::testing {

class NodeServer;

// One accepted call.
class NodeCall : public std::enable_shared_from_this<NodeCall> {
 public:
  const std::string& method() const { return context_.method(); }
  // The message compressions the client offered in its request headers, as gRPC's bit set
  // (bit n for algorithm n, identity being bit 0).
  std::uint32_t compressions_offered();

  // The next message the client sent (its raw bytes), or nullopt when the client's side
  // ended or nothing came within `limit`.
  std::optional<std::string> receive(std::chrono::milliseconds limit = kEventLimit);
  // The same, decoded with libprotobuf (the oracle; the client's writer is ours).
  std::optional<protowire::QuarndMessage> receive_message(std::chrono::milliseconds limit = kEventLimit);
  // True once the client's side has ended (half-close, cancel or a broken connection).
  bool wait_read_closed(std::chrono::milliseconds limit = kEventLimit);

  // Writes one message; false when the write failed.
  bool send_raw(std::string bytes);
  bool send(const protowire::QuarndMessage& message);
  // Sends the response headers on their own.
  bool send_headers();
  // Ends the call with `status`.
  bool finish(const grpc::Status& status);

  grpc::GenericServerContext& context() { return context_; }

 private:
  friend class NodeServer;
  explicit NodeCall(NodeServer* server) : server_(server), stream_(&context_) {}
  void start_reading();
  bool wait_op(const std::function<void(void*)>& start);

  NodeServer* server_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_;
  grpc::ByteBuffer read_buffer_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> received_;
  bool read_closed_ = false;
};

class NodeServer {
 public:
  NodeServer();   // listens on 127.0.0.1 at a free port
  ~NodeServer();  // cancels every call and stops
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "grpc://127.0.0.1:" + std::to_string(port_); }

  // The next call a client starts, or nullptr when none comes within `limit`. One caller
  // at a time.
  std::shared_ptr<NodeCall> accept(std::chrono::milliseconds limit = kEventLimit);

  // Internal: runs `fn(ok)` when the operation tagged with the returned pointer completes.
  void* tag(std::function<void(bool)> fn);

  // Internal: starts an operation from the server's own thread unless the server is being
  // torn down; a new operation on a completion queue that is shut down aborts the process.
  void start_unless_stopping(const std::function<void()>& start);

 private:
  void run();

  std::mutex stop_mutex_;
  bool stopping_ = false;

  struct Pending {
    std::shared_ptr<NodeCall> call;
    std::future<bool> accepted;
  };
  std::optional<Pending> pending_;  // a request no call has answered yet

  grpc::AsyncGenericService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace brenlow::testing
