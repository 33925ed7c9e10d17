#include "peers/node_server.h"

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <future>

// gRPC keeps the client's "grpc-accept-encoding" header to itself; libgrpc exports this
// accessor of what it parsed (C++ linkage).
std::uint32_t grpc_call_test_only_get_encodings_accepted_by_peer(grpc_call* call);

namespace brenlow::testing {

namespace {

struct Tag {
  std::function<void(bool)> fn;
  // Set once the tag is made and read before it is used: gRPC's hand-over of tags through
  // its queue is invisible to ThreadSanitizer, this pair is not.
  std::atomic<bool> made{false};
};

}  // namespace

NodeServer::NodeServer() {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterAsyncGenericService(&service_);
  // A block found on a template that filled the client's 4 MiB limit is a little larger.
  builder.SetMaxReceiveMessageSize(16 * 1024 * 1024);
  queue_ = builder.AddCompletionQueue();
  server_ = builder.BuildAndStart();
  thread_ = std::thread([this] { run(); });
}

NodeServer::~NodeServer() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  server_->Shutdown(std::chrono::system_clock::now());
  queue_->Shutdown();
  thread_.join();
}

void* NodeServer::tag(std::function<void(bool)> fn) {
  auto* t = new Tag{std::move(fn)};
  t->made.store(true, std::memory_order_release);
  return t;
}

void NodeServer::start_unless_stopping(const std::function<void()>& start) {
  std::lock_guard lock(stop_mutex_);
  if (!stopping_) start();
}

void NodeServer::run() {
  void* raw = nullptr;
  bool ok = false;
  while (queue_->Next(&raw, &ok)) {
    std::unique_ptr<Tag> t(static_cast<Tag*>(raw));
    (void)t->made.load(std::memory_order_acquire);
    t->fn(ok);
  }
}

std::shared_ptr<NodeCall> NodeServer::accept(std::chrono::milliseconds limit) {
  // A request that an earlier accept gave up on is still the first in gRPC's line: it is
  // waited on again rather than left to swallow the next call.
  if (!pending_) {
    auto call = std::shared_ptr<NodeCall>(new NodeCall(this));
    auto accepted = std::make_shared<std::promise<bool>>();
    pending_.emplace(Pending{call, accepted->get_future()});
    service_.RequestCall(&call->context_, &call->stream_, queue_.get(), queue_.get(),
                         tag([call, accepted](bool ok) {
                           if (ok) call->start_reading();
                           accepted->set_value(ok);
                         }));
  }
  if (pending_->accepted.wait_for(limit) != std::future_status::ready) return nullptr;
  Pending done = std::move(*pending_);
  pending_.reset();
  if (!done.accepted.get()) return nullptr;
  return done.call;
}

void NodeCall::start_reading() {
  auto self = shared_from_this();
  // During teardown no new read starts; nobody waits on the call any more.
  server_->start_unless_stopping([&] {
    stream_.Read(&read_buffer_, server_->tag([self](bool ok) {
      std::lock_guard lock(self->mutex_);
      if (!ok) {
        self->read_closed_ = true;
      } else {
        grpc::Slice slice;
        (void)self->read_buffer_.DumpToSingleSlice(&slice);
        self->received_.emplace_back(reinterpret_cast<const char*>(slice.begin()), slice.size());
        self->start_reading();
      }
      self->changed_.notify_all();
    }));
  });
}

std::optional<std::string> NodeCall::receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [this] { return !received_.empty() || read_closed_; });
  if (received_.empty()) return std::nullopt;
  std::string bytes = std::move(received_.front());
  received_.pop_front();
  return bytes;
}

std::optional<protowire::QuarndMessage> NodeCall::receive_message(std::chrono::milliseconds limit) {
  auto bytes = receive(limit);
  if (!bytes) return std::nullopt;
  protowire::QuarndMessage message;
  if (!message.ParseFromString(*bytes)) return std::nullopt;
  return message;
}

bool NodeCall::wait_read_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return read_closed_; });
}

bool NodeCall::wait_op(const std::function<void(void*)>& start) {
  auto done = std::make_shared<std::promise<bool>>();
  auto future = done->get_future();
  start(server_->tag([done](bool ok) { done->set_value(ok); }));
  return future.wait_for(kEventLimit) == std::future_status::ready && future.get();
}

std::uint32_t NodeCall::compressions_offered() {
  return grpc_call_test_only_get_encodings_accepted_by_peer(context_.c_call());
}

bool NodeCall::send_raw(std::string bytes) {
  grpc::Slice slice(std::move(bytes));
  grpc::ByteBuffer buffer(&slice, 1);
  return wait_op([&](void* t) { stream_.Write(buffer, t); });
}

bool NodeCall::send(const protowire::QuarndMessage& message) { return send_raw(message.SerializeAsString()); }

bool NodeCall::send_headers() {
  return wait_op([&](void* t) { stream_.SendInitialMetadata(t); });
}

bool NodeCall::finish(const grpc::Status& status) {
  return wait_op([&](void* t) { stream_.Finish(status, t); });
}

}  // namespace brenlow::testing
