#include "client/grpc/grpc_client.h"

#include <grpc/impl/codegen/compression_types.h>
#include <grpc/impl/codegen/grpc_types.h>
#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "client/grpc/completion_queue_thread.h"
#include "client/strand_call.h"
#include "common/channel_async.h"
#include "common/log.h"
#include "common/log_text.h"
#include "common/memory.h"
#include "common/thread.h"
#include "miner/block_stats.h"
#include "miner/miner_manager.h"
#include "protowire/debug_text.h"
#include "protowire/encode.h"
#include "protowire/envelope_decode.h"
#include "protowire/framing.h"

// gRPC takes the response's "grpc-encoding" header out of the metadata it hands on and
// keeps the algorithm to itself; libgrpc exports this accessor of it (C++ linkage).
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);

namespace brenlow {

using protowire::QuarndMessage;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// How long one wait for a change of the channel's state lasts before it is renewed. gRPC
// cannot cancel such a wait, and the release of an abandoned connect waits for it to end,
// so this bounds how long an abandoned connect takes to end.
constexpr std::chrono::milliseconds kStateWatchSlice{50};

// How long a released channel that is still connecting is kept for its attempt to end:
// longer than the operating system's own TCP connect time-out.
constexpr std::chrono::minutes kConnectingGrace{3};

// A received message whose decoded form took this much, or a sent one this long, is
// followed by handing the allocator's free memory back to the system: cheap next to
// decoding or encoding such a message.
constexpr std::size_t kLargeMessageArenaBytes = 4 * 1024 * 1024;
constexpr std::size_t kLargeSentMessageBytes = 1024 * 1024;

const Error kCancelled("operation cancelled");

// gRPC's async API has no public way to tell a response made of headers only (a status
// sent at once, for example for a method the node does not serve) from a normal start; its
// callback API asks this of every call, and so do we, through the same reactor base.
struct TrailersOnlyProbe final : grpc::internal::ClientReactor {
  void OnDone(const grpc::Status&) override {}
};

bool is_trailers_only(grpc::ClientContext& context) {
  return TrailersOnlyProbe().InternalTrailersOnly(context.c_call());
}

// The message compression named by the response headers ("identity" when none).
std::string response_encoding(grpc::ClientContext& context) {
  const char* name = nullptr;
  if (grpc_compression_algorithm_name(grpc_call_test_only_get_compression_algorithm(context.c_call()), &name) == 0 ||
      name == nullptr) {
    return "unknown";
  }
  return name;
}

// gRPC writes its own diagnostics straight to standard error; they go through our log as
// Debug records instead, so the client's failures are reported once, by the client run.
void log_grpc_diagnostic(gpr_log_func_args* args) {
  log::debug(targets::grpc, "gRPC: {}", logged(args->message != nullptr ? args->message : ""));
}

void route_grpc_diagnostics() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(log_grpc_diagnostic); });
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool is_authority_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

}  // namespace

Result<std::string> node_target_from_url(std::string_view url) {
  const auto invalid = [&] { return Error(fmt::format("invalid URI: {}", url)); };
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return invalid();
  for (char c : url.substr(0, sep)) {
    if (!is_scheme_char(c)) return invalid();
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));

  std::string_view host;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return invalid();
    for (char c : authority.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return invalid();
    }
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return invalid();
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty()) return invalid();
    for (char c : host) {
      if (!is_authority_char(c)) return invalid();
    }
  }
  unsigned port = 80;
  if (rest.size() > 1) {
    const std::string_view digits = rest.substr(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return invalid();
  }
  return fmt::format("{}:{}", host, port);
}

Error grpc_status_error(const grpc::Status& status) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "Ok",         "Cancelled",          "Unknown",           "InvalidArgument",
      "DeadlineExceeded", "NotFound",     "AlreadyExists",     "PermissionDenied",
      "ResourceExhausted", "FailedPrecondition", "Aborted",    "OutOfRange",
      "Unimplemented", "Internal",        "Unavailable",       "DataLoss",
      "Unauthenticated"};
  const auto code = static_cast<std::size_t>(status.error_code());
  const std::string name = code < kNames.size() ? std::string(kNames[code]) : fmt::format("Code({})", code);
  if (status.error_message().empty()) return Error(fmt::format("gRPC status {}", name));
  return Error(fmt::format("gRPC status {}: {}", name, status.error_message()));
}

// Everything the call needs that must outlive its pending operations: the queue thread
// is shut down (after the call is cancelled) before any of it goes.
struct GrpcClient::Call {
  std::shared_ptr<grpc::Channel> channel;
  CompletionQueueThread queue;
  std::unique_ptr<grpc::GenericStub> stub;
  grpc::ClientContext context;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;
  grpc::ByteBuffer read_buffer;  // target of the one outstanding read
  grpc::Status finish_status;
  bool finished = false;
  grpc::ResourceQuota memory_quota;  // bounds what gRPC holds for this connection

  // Cancels the call and waits until gRPC has handed back every pending operation; whoever
  // still holds the call can start nothing new on it.
  void end() {
    context.TryCancel();
    queue.shutdown();
  }

  ~Call() {
    end();
    // gRPC leaks the half-made connection of a channel released while it is still
    // connecting (an abandoned connect), so such a channel is let go of elsewhere, once
    // it has left that state; whoever abandoned the connect does not wait for it.
    if (channel && channel->GetState(false) == GRPC_CHANNEL_CONNECTING) {
      spawn_thread([channel = std::move(channel)] {
        channel->WaitForStateChange(GRPC_CHANNEL_CONNECTING, std::chrono::system_clock::now() + kConnectingGrace);
      }).detach();
    }
  }

  template <typename Start>
  asio::awaitable<std::tuple<std::error_code, bool>> op(Start start) {
    co_return co_await async_queue_op(queue, std::function<void(void*)>(std::move(start)), use_tuple);
  }

  // The call's final status; asked for once, after the stream has ended or failed.
  asio::awaitable<Result<grpc::Status>> finish() {
    if (!finished) {
      auto [ec, ok] = co_await op([this](void* tag) { stream->Finish(&finish_status, tag); });
      if (ec) co_return kCancelled;
      finished = true;
      finish_status = from_grpc_receive_status(finish_status);
    }
    co_return finish_status;
  }
};

namespace {

std::string encode_outgoing(const OutgoingMessage& message) {
  if (const auto* submission = std::get_if<BlockSubmission>(&message)) {
    return encode_submit_block_request(submission->block.header(), submission->block.body(),
                                       submission->allow_non_daa_blocks);
  }
  return encode_message(std::get<QuarndMessage>(message));
}

// The request stream of the call: takes each message from the outgoing channel in order,
// encodes it and writes it. A failed write means the call is gone; the receiver then goes
// with this task, so later sends fail with "channel closed".
asio::awaitable<void> write_outgoing_messages(std::shared_ptr<GrpcClient::Call> call,
                                              AsyncReceiver<OutgoingMessage> outgoing) {
  while (!co_await this_coro_cancelled()) {
    auto [ec, message] = co_await outgoing.async_receive(use_tuple);
    if (ec) co_return;
    if (!message) {
      // Every sender is gone: end our half of the stream.
      co_await call->op([&](void* tag) { call->stream->WritesDone(tag); });
      co_return;
    }
    bool large = false;
    {
      grpc::ByteBuffer buffer = make_byte_buffer(encode_outgoing(*message));
      large = buffer.Length() >= kLargeSentMessageBytes;
      message.reset();  // a found block's share of its template goes before the write ends
      auto [write_ec, ok] = co_await call->op([&](void* tag) { call->stream->Write(buffer, tag); });
      if (write_ec || !ok) co_return;
    }
    // What encoding and gRPC's framing of a large message left free goes back.
    if (large) release_free_heap_memory();
  }
}

// Turns every found block into a SubmitBlockRequest, one block at a time.
asio::awaitable<void> forward_found_blocks(FoundBlockReceiver found, AsyncSender<OutgoingMessage> outgoing) {
  while (!co_await this_coro_cancelled()) {
    auto [ec, work] = co_await async_receive(found, use_tuple);
    if (ec || !work) co_return;  // stopped, or every sender is gone
    auto* block = work->as_block();
    if (block == nullptr) {
      // Only blocks of this client's own templates reach this channel.
      log::error(targets::grpc, "All blocks sent here should have arrived from here");
      co_return;
    }
    // Built before the co_await: g++ 12 mishandles a braced temporary inside one.
    OutgoingMessage submission(BlockSubmission{std::move(*block), /*allow_non_daa_blocks=*/false});
    auto [send_ec] = co_await outgoing.async_send(std::move(submission), use_tuple);
    if (send_ec) co_return;
  }
}

// Logs the accepted blocks of each period; the first tick is at once.
asio::awaitable<void> report_mined_blocks(std::shared_ptr<std::atomic<std::uint64_t>> mined_blocks,
                                          std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // A fixed grid: ticks missed while the task did not run follow at once.
  auto next = std::chrono::steady_clock::now();
  while (!co_await this_coro_cancelled()) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    const std::uint64_t count = mined_blocks->exchange(0);
    if (count != 0) log::info(targets::grpc, "Successfully mined {} blocks in the past 10 seconds", count);
    next += period;
  }
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<GrpcClient>>> GrpcClient::connect(
    std::string node_url, std::string mining_address, bool mine_when_not_synced,
    std::chrono::steady_clock::duration report_period) {
  const auto executor = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(executor);
  co_return co_await run_on_strand(strand, connect_on(strand, executor, std::move(node_url), std::move(mining_address),
                                                     mine_when_not_synced, report_period));
}

asio::awaitable<Result<std::unique_ptr<GrpcClient>>> GrpcClient::connect_on(
    Strand strand, asio::any_io_executor executor, std::string node_url, std::string mining_address,
    bool mine_when_not_synced, std::chrono::steady_clock::duration report_period) {
  route_grpc_diagnostics();
  auto target = node_target_from_url(node_url);
  if (!target) co_return std::move(target).error();

  auto call = std::make_shared<Call>();
  grpc::ChannelArguments args;
  apply_receive_limit(args);
  call->memory_quota.Resize(kGrpcConnectionMemoryBytes);
  args.SetResourceQuota(call->memory_quota);
  // A connection of our own for every client run, never one shared with an earlier run.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Only "identity": nothing compressed is offered or accepted.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1u << GRPC_COMPRESS_NONE);
  call->channel = grpc::CreateCustomChannel(*target, grpc::InsecureChannelCredentials(), args);

  // Connect now, and fail on the first failed attempt instead of gRPC's own retries.
  grpc_connectivity_state state = call->channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      co_return Error(fmt::format("transport error: cannot connect to {}", *target));
    }
    const auto deadline = std::chrono::system_clock::now() + kStateWatchSlice;
    auto [ec, changed] = co_await call->op([&](void* tag) {
      call->channel->NotifyOnStateChange(state, deadline, call->queue.queue(), tag);
    });
    if (ec) co_return kCancelled;
    state = call->channel->GetState(true);
  }

  auto [outgoing, outgoing_rx] = make_async_channel<OutgoingMessage>(kOutgoingMessageCapacity);
  {
    QuarndMessage get_info;
    get_info.mutable_get_info_request();
    auto [ec] = co_await outgoing.async_send(std::move(get_info), use_tuple);
    if (ec) co_return kCancelled;  // the channel is new and has room
  }

  state = call->channel->GetState(false);
  if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
    co_return grpc_status_error(grpc::Status(grpc::StatusCode::UNKNOWN, "Service was not ready: transport error"));
  }
  call->stub = std::make_unique<grpc::GenericStub>(call->channel);
  call->stream = call->stub->PrepareCall(&call->context, std::string(kMessageStreamMethod), call->queue.queue());
  {
    auto [ec, ok] = co_await call->op([&](void* tag) { call->stream->StartCall(tag); });
    if (ec) co_return kCancelled;
    if (!ok) {
      auto status = co_await call->finish();
      if (!status) co_return std::move(status).error();
      co_return grpc_status_error(*status);
    }
  }
  // The request stream runs from here on, so GetInfoRequest reaches the node before it
  // has answered anything.
  TaskHandle writer = spawn_task(executor, write_outgoing_messages(call, std::move(outgoing_rx)));
  // The writer holds the call from here on: a connect that fails ends the call at once, as
  // the client's release does, instead of leaving the writer's last operation pending in
  // gRPC, whose completion could then outlive the runtime it would resume on.
  struct EndCallOnFailure {
    Call* call;
    ~EndCallOnFailure() {
      if (call != nullptr) call->end();
    }
  } end_on_failure{call.get()};
  {
    auto [ec, ok] = co_await call->op([&](void* tag) { call->stream->ReadInitialMetadata(tag); });
    if (ec) co_return kCancelled;
    // A status in the headers: OK leaves a stream that is already at its end.
    if (!ok || is_trailers_only(call->context)) {
      auto status = co_await call->finish();
      if (!status) co_return std::move(status).error();
      if (!ok || !status->ok()) co_return grpc_status_error(*status);
    }
  }
  // We offer no compression, so a node that compresses anyway is refused before mining starts.
  if (const std::string encoding = response_encoding(call->context); encoding != "identity") {
    co_return grpc_status_error(grpc::Status(
        grpc::StatusCode::UNIMPLEMENTED, fmt::format("Content is compressed with `{}` which isn't supported", encoding)));
  }

  end_on_failure.call = nullptr;
  std::unique_ptr<GrpcClient> client(new GrpcClient());
  client->call_ = std::move(call);
  client->writer_ = std::move(writer);
  client->outgoing_ = outgoing;
  auto [found_tx, found_rx] = make_found_block_channel(kNodeFoundBlockCapacity);
  client->found_blocks_ = std::move(found_tx);
  client->forwarder_ = spawn_task(executor, forward_found_blocks(std::move(found_rx), std::move(outgoing)));
  client->mined_blocks_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  client->mining_address_ = std::move(mining_address);
  client->mine_when_not_synced_ = mine_when_not_synced;
  client->executor_ = executor;
  client->strand_ = std::move(strand);
  client->report_period_ = report_period;
  co_return std::move(client);
}

GrpcClient::~GrpcClient() {
  forwarder_.abort();
  reporter_.abort();
  outgoing_.release();
  writer_.abort();
  if (call_) call_->end();  // the tasks still hold the call, but can start nothing new on it
  call_.reset();
  found_blocks_.release();
  // A refused oversized message leaves tens of MB freed in the arenas of gRPC's threads;
  // without this they pile up over the reconnects.
  release_free_heap_memory();
}

asio::awaitable<Status> GrpcClient::register_client() { co_return Status{}; }

FoundBlockSender GrpcClient::block_sender() { return found_blocks_; }

asio::awaitable<Status> GrpcClient::send(QuarndMessage message) {
  auto [ec] = co_await outgoing_.async_send(std::move(message), use_tuple);
  if (ec == asio::error::operation_aborted) co_return kCancelled;
  if (ec) co_return Error(std::string(kChannelClosedText));
  co_return Status{};
}

asio::awaitable<Status> GrpcClient::request_block_template() {
  QuarndMessage message;
  auto* request = message.mutable_get_block_template_request();
  request->set_pay_address(mining_address_);
  request->set_extra_data(std::string(kTemplateExtraData));
  co_return co_await send(std::move(message));
}

asio::awaitable<Status> GrpcClient::listen(MinerManager& miner) {
  co_return co_await run_on_strand(*strand_, listen_on(miner));
}

asio::awaitable<Status> GrpcClient::listen_on(MinerManager& miner) {
  if (!reporter_.active()) reporter_ = spawn_task(executor_, report_mined_blocks(mined_blocks_, report_period_));
  Call& call = *call_;
  while (true) {
    if (co_await this_coro_cancelled()) co_return kCancelled;
    {
      auto [ec, ok] = co_await call.op([&](void* tag) { call.stream->Read(&call.read_buffer, tag); });
      if (ec) co_return kCancelled;
      if (!ok) {
        auto status = co_await call.finish();
        if (!status) co_return std::move(status).error();
        if (status->ok()) co_return Status{};  // the node ended the stream
        co_return grpc_status_error(*status);
      }
    }
    // Abandoned while the message was on its way: it is not acted on.
    if (co_await this_coro_cancelled()) co_return kCancelled;
    // Once a large message is gone (its arena went back whole), what gRPC and the handling
    // left in the allocator's arenas goes back too. Made first, so it runs last.
    struct ReleaseAfterLargeMessage {
      bool large = false;
      ~ReleaseAfterLargeMessage() {
        if (large) release_free_heap_memory();
      }
    } release_after;
    auto decoded = decode_byte_buffer_in_arena(call.read_buffer);
    call.read_buffer.Clear();
    if (!decoded) {
      call.context.TryCancel();
      co_return grpc_status_error(decoded.error());
    }
    ArenaEnvelope& envelope = decoded.value();
    QuarndMessage& message = envelope.message();
    release_after.large = envelope.arena_bytes() >= kLargeMessageArenaBytes;

    switch (message.payload_case()) {
      case QuarndMessage::PAYLOAD_NOT_SET:
        log::warn(targets::grpc, "quarn message payload is empty");
        break;

      case QuarndMessage::kGetInfoResponse: {
        log::info(targets::grpc, "QuarndMessage version: {}", logged(message.get_info_response().server_version()));
        QuarndMessage notify;
        notify.mutable_notify_new_block_template_request();
        if (auto sent = co_await send(std::move(notify)); !sent) co_return sent;
        if (auto sent = co_await request_block_template(); !sent) co_return sent;
        break;
      }

      case QuarndMessage::kGetBlockTemplateResponse: {
        auto& response = *message.mutable_get_block_template_response();
        if (response.has_error()) {
          co_return Error(fmt::format("GetTemplate returned with an error: {}", logged_debug_text(response.error())));
        }
        Status processed;
        if (response.has_block() && (response.is_synced() || mine_when_not_synced_)) {
          // The template keeps the header and the rest of the block in wire form, written once
          // here; the decoded block and its arena go with the message.
          processed = miner.process_block_template(WorkTemplate(WorkTemplate::Block::from_rpc_block(response.block())));
        } else if (!response.is_synced()) {
          processed = miner.process_block_template(std::nullopt);
        } else {
          log::error(targets::grpc, "No block and No Error!");
        }
        if (!processed) co_return processed;
        break;
      }

      case QuarndMessage::kSubmitBlockResponse: {
        const auto& response = message.submit_block_response();
        if (response.has_error()) {
          // Counted as accepted when it was found; the node's refusal makes it a rejected one.
          record_block_refused();
          if (log::enabled(log::Level::Warn)) {
            log::warn(targets::grpc, "Failed submitting block: {}", logged_debug_text(response.error()));
          }
        } else {
          mined_blocks_->fetch_add(1);
        }
        break;
      }

      case QuarndMessage::kNewBlockTemplateNotification:
      case QuarndMessage::kBlockAddedNotification:
        if (auto sent = co_await request_block_template(); !sent) co_return sent;
        break;

      case QuarndMessage::kNotifyNewBlockTemplateResponse: {
        const auto& response = message.notify_new_block_template_response();
        if (response.has_error()) {
          if (log::enabled(log::Level::Error)) {
            log::error(targets::grpc, "Failed registering for new template notifications: {}",
                       logged_debug_text(response.error()));
          }
        } else {
          log::info(targets::grpc, "Registered for new template notifications");
        }
        break;
      }

      case QuarndMessage::kNotifyBlockAddedResponse: {
        const auto& response = message.notify_block_added_response();
        if (response.has_error()) {
          if (log::enabled(log::Level::Error)) {
            log::error(targets::grpc, "Failed registering for block notifications: {}",
                       logged_debug_text(response.error()));
          }
        } else {
          log::info(targets::grpc, "Registered for block notifications (upgrade your Quarnd for better experience)");
        }
        break;
      }

      case QuarndMessage::kGetBlockResponse: {
        const auto& response = message.get_block_response();
        if (response.has_error()) co_return Error(response.error().message());
        if (log::enabled(log::Level::Info)) {
          log::info(targets::grpc, "Get block response: {}", logged_debug_text(response));
        }
        break;
      }

      default:
        if (log::enabled(log::Level::Info)) {
          log::info(targets::grpc, "got unknown msg: {}", logged_payload_debug_text(message));
        }
        break;
    }
  }
}

}  // namespace brenlow
