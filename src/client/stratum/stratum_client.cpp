/*
 * Runs one connection to a stratum pool as coroutines on a single strand. Connecting resolves and
 * dials the pool, with growing waits between attempts, then starts a line writer, a share sender
 * and a periodic clearing of reported hashes. Registration only queues its two requests; the
 * listen loop reads the replies and turns pool messages into work parameters, jobs for the miner
 * and share statistics. Found shares go the other way, through the share sender and the line
 * channel to the writer. A request id ties each reply to its pending share.
 */
#include "client/stratum/stratum_client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/strand_call.h"
#include "common/channel_async.h"
#include "common/log.h"
#include "common/log_text.h"
#include "common/os_error.h"
#include "common/thread.h"
#include "miner/block_stats.h"
#include "miner/local_time.h"
#include "miner/miner_manager.h"

namespace brenlow {

namespace {

using asio::ip::tcp;
constexpr auto& kTarget = targets::stratum;

// Any kind of cancellation counts, not just a terminal one.
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// ---- opening the TCP connection ----

std::string os_error_text(const std::error_code& ec) {
  // Only codes of the operating system get the "(os error N)" suffix; other categories number
  // their errors differently, so their message stands alone.
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    return fmt::format("{} (os error {})", OsError{ec.value()}.message(), ec.value());
  }
  return ec.message();
}

// A port as the standard library reads a 16-bit number: digits, one leading "+" allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // "+3333" gives 3333, while a lone "+" is kept and then refused as a non-digit.
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit also rules out overflow: the value is at most 65535 before the
    // next step, so it never exceeds 655359.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// What the lookup thread hands back. An empty error can still come with no endpoints, which
// open_tcp() checks for separately.
struct Lookup {
  std::string error;  // empty on success
  std::vector<tcp::endpoint> endpoints;
};

// Blocks for as long as the system resolver takes, so it is meant to run on the thread that
// async_lookup() starts. The port is not passed to the resolver but put into each endpoint here.
Lookup blocking_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  Lookup out;
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, so it is read at once, before another call can
    // change it.
    const std::string reason = rc == EAI_SYSTEM ? OsError::last().message() : std::string(::gai_strerror(rc));
    out.error = "failed to lookup address information: " + reason;
    return out;
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      // Both sides are in network byte order, so the four bytes are copied without swapping.
      std::memcpy(bytes.data(), &sin->sin_addr, 4);
      out.endpoints.emplace_back(asio::ip::address_v4(bytes), port);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      // The scope id names the interface of a link-local address; without it such an address could
      // not be connected to.
      out.endpoints.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

// Resolves on a thread of its own, so the blocking resolver never holds a runtime thread.
// A cancelled lookup completes at once; the thread's later result is then dropped, and
// by then the thread holds nothing of the runtime.
template <typename Token>
auto async_lookup(std::string host, std::uint16_t port, std::function<void()> hook, Token&& token) {
  return asio::async_initiate<Token, void(Lookup)>(
      [](auto handler, std::string host, std::uint16_t port, std::function<void()> hook) {
        using Handler = decltype(handler);
        using WorkGuard = decltype(asio::make_work_guard(asio::get_associated_executor(std::declval<Handler&>())));
        // Shared by the lookup thread and the cancellation slot. A present handler means that
        // nobody has completed the operation yet; the mutex decides which of the two does so. The
        // work guard keeps the executor's context from running out of work while only the thread
        // is busy.
        struct Pending {
          std::mutex mutex;
          std::optional<Handler> handler;
          std::optional<WorkGuard> work;
        };
        // Hands the handler its result once, whichever of the lookup and a cancellation comes first.
        auto complete = [](const std::shared_ptr<Pending>& pending, Lookup result) {
          std::optional<Handler> handler;
          std::optional<WorkGuard> work;
          {
            std::lock_guard lock(pending->mutex);
            if (!pending->handler) return;
            // Handler and guard are moved out under the lock, so the losing side finds no handler
            // and returns, and the thread keeps nothing of the runtime.
            handler.emplace(std::move(*pending->handler));
            work.emplace(std::move(*pending->work));
            pending->handler.reset();
            pending->work.reset();
          }
          auto executor = asio::get_associated_executor(*handler);
          // Posted, not called directly, because this may run on the lookup thread or inside the
          // emitting of a cancellation; the handler has to resume on its own executor.
          asio::post(executor, [handler = std::move(*handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        };
        // Slot and executor are read from the handler before it is moved into `pending` below.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto pending = std::make_shared<Pending>();
        pending->work.emplace(asio::make_work_guard(asio::get_associated_executor(handler)));
        pending->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
          // Assigned before the thread starts. If the lookup has already finished, a late
          // cancellation finds no handler and does nothing.
          slot.assign([pending, complete](asio::cancellation_type) { complete(pending, Lookup{"lookup abandoned", {}}); });
        }
        // Detached because getaddrinfo cannot be interrupted: after a cancellation the thread runs
        // on to its end, and its result is dropped in complete().
        spawn_thread([pending, complete, host = std::move(host), port, hook = std::move(hook)] {
          if (hook) hook();
          complete(pending, blocking_lookup(host, port));
        }).detach();
      },
      token, std::move(host), port, std::move(hook));
}

// A numeric "a.b.c.d:port" or "[v6]:port" is used as it stands.
std::optional<tcp::endpoint> numeric_endpoint(std::string_view text) {
  std::error_code ec;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // In "[::1]:4444" `close` is 4, so the address is the three characters from 1 and the port
    // starts at 6.
    const auto address = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    const auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return tcp::endpoint(address, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A host name fails to parse as an IPv4 address here, which sends open_tcp() on to the resolver.
  const auto address = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(address, *port);
}

// Takes "host:port" and tries the resolved endpoints one after another in the resolver's order
// until one connects. Failures come back as an Error, so that the caller can decide on a retry.
asio::awaitable<Result<tcp::socket>> open_tcp(StratumStrand strand, std::string host,
                                              const std::function<void()>& lookup_hook) {
  std::vector<tcp::endpoint> endpoints;
  if (auto direct = numeric_endpoint(host)) {
    endpoints.push_back(*direct);
  } else {
    // The last colon separates the port, as in the numeric form.
    const auto colon = host.rfind(':');
    if (colon == std::string::npos) co_return Error("invalid socket address");
    const auto port = parse_port(std::string_view(host).substr(colon + 1));
    if (!port) co_return Error("invalid port value");
    std::string name = host.substr(0, colon);
    Lookup found = co_await async_lookup(std::move(name), *port, lookup_hook, asio::use_awaitable);
    if (!found.error.empty()) co_return Error(found.error);
    endpoints = std::move(found.endpoints);
  }
  // Reached when the resolver succeeded but listed neither an IPv4 nor an IPv6 address.
  if (endpoints.empty()) co_return Error("could not resolve to any address");
  std::string last_error;
  for (const auto& endpoint : endpoints) {
    // Abandoned after the last attempt: the next one is not made.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Error("Connection abandoned");
    // Each endpoint gets a fresh socket; a failed one is closed as it leaves the scope. Binding it
    // to the strand makes its completions run there.
    tcp::socket socket(strand);
    // as_tuple turns a failed connect into a value, so the loop can move on to the next endpoint
    // without an exception.
    auto [ec] = co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec) co_return std::move(socket);
    // Overwritten on each failure: with several endpoints the caller sees the reason of the last
    // one only.
    last_error = os_error_text(ec);
  }
  co_return Error(last_error);
}

// ---- the connection's tasks ----

asio::awaitable<void> stratum_writer_task(std::string worker, std::shared_ptr<StratumConnection> connection,
                                          LineReceiver lines) {
  // A failed write ends the whole connection: the receive loop then ends and the client
  // run with it, instead of later shares failing one by one on a dead stream.
  auto sink_closed = [&](const StratumCodecError& error) {
    log::warn(kTarget, "Stratum sink closed for worker {}: {}", worker, error.message());
    connection->abort();
  };
  // Each co_await stands in a statement of its own: no temporaries live across a wait.
  try {
    for (;;) {
      // Queued lines are taken without waiting and sent one after another, so a burst shares one
      // flush, made when the queue runs empty.
      std::optional<StratumLine> line = lines.try_receive();
      if (!line) {
        // Nothing more queued: write out what is buffered before waiting.
        CodecStatus flushed = co_await connection->flush();
        if (!flushed) {
          sink_closed(flushed.error());
          co_return;
        }
        std::optional<StratumLine> next = co_await lines.receive();
        // No line means that the channel has ended, after the client and the share task have given
        // up their senders. This is the orderly end, so the connection is closed rather than
        // aborted.
        if (!next) {
          CodecStatus closed = co_await connection->close();
          if (!closed) log::warn(kTarget, "Stratum sink closed for worker {}: {}", worker, closed.error().message());
          co_return;
        }
        line = std::move(next);
      }
      CodecStatus sent = co_await connection->send(*line);
      if (!sent) {
        sink_closed(sent.error());
        co_return;
      }
    }
  } catch (const std::exception&) {
    // Only a cancellation at shutdown of the runtime gets here; nothing is left to do.
  }
}

// Empties the record of reported hashes once per period until it is cancelled. After a clearing, a
// hash that was logged before counts as new again.
asio::awaitable<void> reported_blocks_reset_task(std::shared_ptr<ReportedBlocks> blocks) {
  try {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    for (;;) {
      timer.expires_after(kReportedBlocksResetPeriod);
      auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      // A cancelled wait comes back as an error code and ends the task without a last clearing.
      if (ec) co_return;
      blocks->clear();
    }
  } catch (const std::exception&) {
  }
}

// Text for the "Block found" record. The timestamp comes from the pool, so a value outside the
// range that can be shown is replaced by the current time.
std::string job_time_text(std::uint64_t timestamp) {
  // A timestamp of 2^63 or more reads as negative, and falls outside the range.
  auto seconds = static_cast<std::int64_t>(timestamp);
  if (seconds < kMinShownUnixSeconds || seconds > kMaxShownUnixSeconds) seconds = unix_seconds_now();
  auto text = format_local_datetime(seconds, local_utc_offset_seconds());
  return text ? *text : std::string("unknown");
}

// A byte of a job's hash text as a quoted character literal.
std::string char_literal(unsigned char c) {
  // Quotes, backslashes and common control characters are escaped so that a byte from the pool
  // cannot break up the error text it is quoted in.
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    default: break;
  }
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // Bytes above 0x7f show as the character of the same number.
  std::string out = "'";
  // Two-byte UTF-8: the top two bits go into the first byte and the low six into the second, so
  // 0xe9 becomes 0xc3 0xa9.
  out += static_cast<char>(0xc0 | (c >> 6));
  out += static_cast<char>(0x80 | (c & 0x3f));
  out += '\'';
  return out;
}

// Returns -1 for a character that is no hex digit; callers must test for it before shifting or
// combining the value.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// One signal for each task that the destructor stops. The writer has none, as it ends with its
// channel. The signals must outlive the tasks bound to their slots, so the struct is held by
// shared pointer.
struct StratumClient::Tasks {
  asio::cancellation_signal share;
  asio::cancellation_signal reset;
};

// ---- connect and release ----

asio::awaitable<Result<std::unique_ptr<StratumClient>>> StratumClient::connect(std::string address,
                                                                             std::string mining_address,
                                                                             std::optional<std::string> password,
                                                                             StratumConnectSettings settings) {
  // The connection, its tasks and the client's later steps all live on one strand.
  StratumStrand strand = asio::make_strand(co_await asio::this_coro::executor);
  // The parameters are moved into the inner coroutine, which owns them for as long as it runs.
  co_return co_await run_on_strand(
      strand, connect_client(strand, std::move(address), std::move(mining_address), std::move(password), settings));
}

// Splits the address, dials until a socket is open, and only then builds the client and starts its
// tasks. A failed or abandoned attempt therefore leaves nothing behind that would need stopping.
asio::awaitable<Result<std::unique_ptr<StratumClient>>> StratumClient::connect_client(
    StratumStrand strand, std::string address, std::string mining_address, std::optional<std::string> password,
    StratumConnectSettings settings) {
  std::string host;
  std::string worker;
  // "pool:3333/rig1" gives host "pool:3333" and worker "rig1". Everything after the last slash is
  // the worker, even when that is empty; the default name is for addresses without a slash.
  if (const auto slash = address.rfind('/'); slash != std::string::npos) {
    host = address.substr(0, slash);
    worker = address.substr(slash + 1);
  } else {
    host = address;
    worker = "default_worker";
  }

  std::optional<tcp::socket> socket;
  for (int attempt = 0;;) {
    log::info(kTarget, "Connecting to {} (worker: {}, password provided: {}, attempt {}/{})", host, worker,
              password.has_value(), attempt + 1, kStratumConnectAttempts);
    auto opened = co_await open_tcp(strand, host, settings.lookup_hook);
    if (opened) {
      socket.emplace(std::move(*opened));
      break;
    }
    // Abandoned by the caller: end quietly instead of retrying.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (cancelled(state)) co_return Error("Connection abandoned");
    ++attempt;
    // Checked before the wait, so the last failure is reported at once.
    if (attempt == kStratumConnectAttempts) {
      co_return Error(fmt::format("Failed to connect after {} retries: {}", kStratumConnectAttempts,
                                  opened.error().message));
    }
    // `attempt` has been raised already: the first wait is 2 units, and each further failure
    // doubles it.
    const auto wait = settings.retry_unit * (1 << attempt);
    log::warn(kTarget, "Connection failed for worker {}: {}. Retrying in {} seconds...", worker,
              opened.error().message, std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    asio::steady_timer timer(strand);
    timer.expires_after(wait);
    auto [slept] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // The timer reports an error only when the wait was cut short.
    if (slept) co_return Error("Connection abandoned");
  }

  // Abandoned while the connection was being made: it is closed again, and nothing starts.
  if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Error("Connection abandoned");
  // From here on nothing waits, so an abandoned connect has started no task.
  auto connection = std::make_shared<StratumConnection>(std::move(*socket));
  // The channel is bounded, so a sender has to wait once the writer falls behind by the full
  // capacity.
  auto [line_sender, line_receiver] = make_line_channel(strand, kStratumLineChannelCapacity);
  // The share task gets a sender of its own. The writer sees the end of the channel only when this
  // one and the client's are both gone.
  LineSender share_lines(line_sender);
  // The writer holds the connection by shared pointer and can still flush and close it after the
  // client is destroyed.
  asio::co_spawn(strand, stratum_writer_task(worker, connection, std::move(line_receiver)), asio::detached);

  std::unique_ptr<StratumClient> client(new StratumClient());
  client->strand_ = strand;
  client->mining_address_ = std::move(mining_address);
  client->worker_ = worker;
  client->password_ = std::move(password);
  client->share_stats_ = ShareStats::global();
  // One counter serves registration and the share task, so their requests on this connection do
  // not share an id. It is held by shared pointer because the task may outlive the client.
  client->message_id_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto [share_sender, share_receiver] = make_found_block_channel(kPoolFoundBlockCapacity);
  client->tasks_ = std::make_shared<Tasks>();
  auto tasks = client->tasks_;
  // The task gets copies and shared pointers and no reference to the client. The completion
  // handler captures `tasks` to keep the signal alive for as long as the task is bound to its
  // slot.
  asio::co_spawn(strand,
                 share_sender_task(client->mining_address_, worker, std::move(share_receiver), client->message_id_,
                                   client->share_stats_, std::move(share_lines)),
                 asio::bind_cancellation_slot(tasks->share.slot(), [tasks](std::exception_ptr) {}));
  asio::co_spawn(strand, reported_blocks_reset_task(ReportedBlocks::global()),
                 asio::bind_cancellation_slot(tasks->reset.slot(), [tasks](std::exception_ptr) {}));
  // The senders and the connection are handed over last, after the tasks have taken their own
  // copies.
  client->line_sender_ = std::move(line_sender);
  client->line_stream_ = std::move(connection);
  client->share_sender_ = std::move(share_sender);
  co_return std::move(client);
}

StratumClient::~StratumClient() {
  // The posted function holds its own reference to the signals, since the client is usually gone
  // by the time it runs.
  if (tasks_ && strand_) {
    // The signals belong to the strand, like the tasks they stop.
    asio::post(*strand_, [tasks = tasks_] {
      tasks->share.emit(asio::cancellation_type::terminal);
      tasks->reset.emit(asio::cancellation_type::terminal);
    });
  }
  // Once the share task's sender is gone too, the writer flushes, shuts down and ends.
  line_sender_.release();
  line_stream_.reset();
  share_sender_.release();
}

// ---- the interface ----

asio::awaitable<Status> StratumClient::register_client() {
  // Runs on the connection's strand whatever executor the caller is on, so the client's state is
  // not touched from two threads at once. listen() does the same.
  Status result = co_await run_on_strand(*strand_, do_register());
  co_return result;
}

asio::awaitable<Status> StratumClient::listen(MinerManager& miner) {
  Status result = co_await run_on_strand(*strand_, do_listen(miner));
  co_return result;
}

// The miner's end of the share path: what is sent here is received by share_sender_task().
FoundBlockSender StratumClient::block_sender() { return share_sender_; }

// Success means only that both lines were queued for the writer. The pool's answers arrive in
// do_listen(), where a refused login ends the connection.
asio::awaitable<Status> StratumClient::do_register() {
  try {
    // The counter starts at 0, and taking a value and raising it is one atomic step.
    const std::uint32_t subscribe_id = message_id_->fetch_add(1);
    const std::string address_name = mining_address_ + "." + worker_;
    if (worker_ == "default_worker") {
      log::warn(kTarget,
                "Using default worker name for {}. Consider specifying a unique worker name (e.g., "
                "pool_address/worker1) to avoid nonce collisions.",
                address_name);
    }
    StratumLine subscribe = make_subscribe_line(subscribe_id, address_name, std::string(kStratumUserAgent));
    Status sent = co_await line_sender_.send(std::move(subscribe));
    // Cancellation is looked at before the send result, so an abandoned run is not logged as a
    // failed send.
    const auto after_subscribe = co_await asio::this_coro::cancellation_state;
    if (cancelled(after_subscribe)) co_return Error("Register abandoned");  // by the client run: nothing to report
    if (!sent) {
      log::warn(kTarget, "Failed to send subscribe command for worker {}: {}", worker_, sent.error().message);
      co_return sent;
    }
    const std::uint32_t authorize_id = message_id_->fetch_add(1);
    log::debug(kTarget, "Sending authorize request for worker {} with address_name: {}", worker_, address_name);
    // The authorize request carries a password field in any case; the placeholder fills it when
    // none was configured.
    std::string password = password_ ? *password_ : std::string(kStratumPasswordPlaceholder);
    StratumLine authorize = make_authorize_line(authorize_id, address_name, std::move(password));
    sent = co_await line_sender_.send(std::move(authorize));
    const auto after_authorize = co_await asio::this_coro::cancellation_state;
    if (cancelled(after_authorize)) co_return Error("Register abandoned");
    if (!sent) {
      log::warn(kTarget, "Failed to send authorize command for worker {}: {}", worker_, sent.error().message);
      co_return sent;
    }
    co_return Status{};
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

// Handles one message at a time in the order of arrival, so a new difficulty or extranonce is in
// force before the next job is read. It never returns success: each way out is an error, including
// an orderly close by the pool.
asio::awaitable<Status> StratumClient::do_listen(MinerManager& miner) {
  try {
    log::info(kTarget, "Waiting for stratum messages for worker {}", worker_);
    for (;;) {
      StratumReceiveItem item = co_await line_stream_->receive();
      // Abandoned while the line was on its way: nothing more is done or reported.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (cancelled(state)) co_return Error("Listen abandoned");
      if (auto* line = std::get_if<StratumLine>(&item)) {
        // The level is tested first so that the text of each line is not built when debug output
        // is off.
        if (log::enabled(log::Level::Debug)) log::debug(kTarget, "Received StratumLine: {}", logged(line->debug_text()));
        Status handled = handle_message(*line, miner);
        // An error from a handler is the way to end the connection; messages that can be ignored
        // return success.
        if (!handled) co_return handled;
        continue;
      }
      if (auto* error = std::get_if<StratumCodecError>(&item)) {
        log::warn(kTarget, "Stratum stream error for worker {}: {}", worker_, logged(error->message()));
        // The message stays short for display, while the longer debug text travels in a field of
        // its own.
        Error failed(error->message());
        failed.debug = error->debug_text();
        co_return failed;
      }
      log::warn(kTarget, "Stratum connection closed for worker {}", worker_);
      co_return Error("Stratum connection closed");
    }
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
}

// ---- message handling ----

Status StratumClient::handle_message(const StratumLine& line, MinerManager& miner) {
  if (log::enabled(log::Level::Debug)) log::debug(kTarget, "Raw StratumLine message: {}", logged(line.debug_text()));

  if (const auto* command = std::get_if<StratumCommand>(&line.payload)) {
    if (const auto* c = std::get_if<StratumCommand::SetExtranonce>(&command->value)) {
      if (const auto* plain = std::get_if<SetExtranoncePlain>(&c->params)) {
        log::info(kTarget, "Set extranonce: {} with size {} for {}", logged(plain->extranonce), plain->size, worker_);
        return set_extranonce(plain->extranonce, plain->size);
      }
      const auto& eth = std::get<SetExtranoncePlainEth>(c->params);
      // Two hex digits make a byte: "a1b2c3" has size 3. An odd digit at the end is not counted.
      const auto size = static_cast<std::uint32_t>(eth.extranonce.size() / 2);
      log::info(kTarget, "Set extranonce (Eth): {} with size {} for {}", logged(eth.extranonce), size, worker_);
      return set_extranonce(eth.extranonce, size);
    }
    if (const auto* c = std::get_if<StratumCommand::MiningSetDifficulty>(&command->value)) {
      log::debug(kTarget, "Received difficulty: {} for worker {}", format_difficulty(c->difficulty), worker_);
      // Affects the jobs handed out from now on; a job already given to the miner keeps its
      // target.
      return set_difficulty(c->difficulty);
    }
    if (const auto* c = std::get_if<StratumCommand::MiningNotify>(&command->value)) {
      if (const auto* simple = std::get_if<MiningNotifySimple>(&c->params)) return handle_simple_job(*simple, miner);
      if (const auto* s = std::get_if<MiningNotifyShort>(&c->params)) {
        log::debug(kTarget,
                   "Processing MiningNotifyShort: job_id={}, header_hash={:016x}{:016x}{:016x}{:016x}, timestamp={}",
                   logged(s->job_id), s->header_hash[0], s->header_hash[1], s->header_hash[2], s->header_hash[3], s->timestamp);
        const Uint256 header(s->header_hash[0], s->header_hash[1], s->header_hash[2], s->header_hash[3]);
        return hand_job(s->job_id, header, s->timestamp, miner);
      }
      // A format that cannot be mined is skipped with a warning, and the miner keeps its current
      // job.
      if (log::enabled(log::Level::Warn)) {
        log::warn(kTarget, "Received unsupported mining.notify format for worker {}: {}", worker_,
                  logged(std::get<MiningNotifyGeneric>(c->params).params.debug_text()));
      }
      return {};
    }
    if (log::enabled(log::Level::Warn)) {
      log::warn(kTarget, "Unexpected command: {} for worker {}", logged(debug_text(*command)), worker_);
    }
    return {};
  }

  if (const auto* result = std::get_if<StratumResult>(&line.payload)) {
    // Without an id the result cannot be matched to a request, so it changes nothing, not even a
    // subscribe reply's extranonce.
    if (!line.id) {
      if (log::enabled(log::Level::Warn)) {
        log::warn(kTarget, "Result response with no ID: result={} for worker {}", logged(debug_text(*result)),
                  worker_);
      }
      return {};
    }
    return handle_result(*line.id, *result);
  }

  // The command and result cases have returned above, so the payload holds an error here; std::get
  // would throw otherwise.
  const auto& error = std::get<StratumError>(line.payload);
  if (!line.id) {
    log::warn(kTarget, "Error response with no ID: code={}, message={} for worker {}", debug_name(error.code),
              logged(error.message), worker_);
    return {};
  }
  return handle_error(*line.id, error);
}

// Takes apart a job whose hash text holds two things: 64 hex digits of header hash, then 16 digits
// of timestamp. Any malformed part returns an error, which ends the listen loop.
Status StratumClient::handle_simple_job(const MiningNotifySimple& notify, MinerManager& miner) {
  const std::string& hash = notify.hash;
  log::info(kTarget, "Received mining.notify (simple): job_id={}, hash={} for worker {}", logged_half(notify.job_id),
            logged_half(hash), worker_);
  // Checked first, as the loop and the substr below rely on all 80 characters being there.
  if (hash.size() != 80) return Error(fmt::format("Invalid hash length: {}, expected 80 hex chars", hash.size()));
  Hash32 bytes{};
  for (std::size_t i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(hash[i]);
    const int v = hex_value(c);
    if (v < 0) {
      return Error(fmt::format("Failed to decode hash: Invalid character {} at position {}", char_literal(c), i));
    }
    if (i % 2 == 0) {
      // The first digit of a pair is the high half: "a7" stores 0xa0 and then adds 7. This
      // assignment must come before the |= of the second digit.
      bytes[i / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      bytes[i / 2] |= static_cast<std::uint8_t>(v);
    }
  }
  // An 80-byte text that splits a character at byte 64 fails here or above, by its bytes.
  auto timestamp = parse_hex_u64(std::string_view(hash).substr(64));
  if (!timestamp) {
    const std::string reason =
        timestamp.error().message == "cannot parse integer from empty string" ? "invalid digit found in string"
                                                                               : timestamp.error().message;
    return Error("Failed to parse timestamp: " + reason);
  }
  const Uint256 header = Uint256::from_le_bytes(bytes);
  log::debug(kTarget, "Processing job: job_id={}, header_hash={:016x}{:016x}{:016x}{:016x}, timestamp={}",
             logged(notify.job_id),
             header.words[0], header.words[1], header.words[2], header.words[3], *timestamp);
  return hand_job(notify.job_id, header, *timestamp, miner);
}

// Common end of both job formats. It copies the pool's current target and nonce parameters into
// the job, so later changes do not reach a job that is already handed over.
Status StratumClient::hand_job(std::string job_id, const Uint256& header_hash, std::uint64_t timestamp,
                               MinerManager& miner) {
  WorkTemplate::StratumJob job;
  job.job_id = std::move(job_id);
  job.header_hash = header_hash;
  job.timestamp = timestamp;
  job.target = work_.target_pool;
  if (work_.nonce_mask == 0) {
    // No extranonce yet, or one of size 0: the pool constrains nothing, so the job is
    // mined over the whole 64-bit space instead of nonce 0 alone.
    job.nonce_mask = ~std::uint64_t{0};
    job.nonce_fixed = 0;
  } else {
    job.nonce_mask = work_.nonce_mask;
    job.nonce_fixed = work_.nonce_fixed;
  }
  // The search starts at the fixed part, so the first nonce tried already carries the pool's bits.
  job.nonce = job.nonce_fixed;
  return miner.process_block_template(WorkTemplate(std::move(job)));
}

// Share replies go to one of two lambdas, and both first take the pending entry out. A reply
// without such an entry, repeated or unknown, therefore leaves the statistics alone.
Status StratumClient::handle_result(std::uint32_t id, const StratumResult& result) {
  auto accept = [&](const std::optional<std::string>& block_hash) -> Status {
    auto entry = share_stats_->remove(id);
    if (!entry) return {};
    // An accepted share ends a run of duplicates, so the limit in handle_error() applies to
    // duplicates with no accepted share in between.
    duplicate_count_.store(0);
    // Called for an accepted share even when the reply carries no block hash.
    record_block_found();
    if (!block_hash) return {};
    // Several replies may name the same block; only the first since the last clearing is logged.
    if (!ReportedBlocks::global()->add(*block_hash)) return {};
    log::info(kTarget, "Block found: {} (Job: {}, Timestamp: {})", logged_half(*block_hash), logged_half(entry->job_id()),
              job_time_text(entry->timestamp));
    return {};
  };
  auto reject = [&]() -> Status {
    auto entry = share_stats_->remove(id);
    if (!entry) return {};
    record_share_rejected();
    log::info(kTarget, "Share rejected (Job: {}) for worker {}", logged(entry->job_id()), worker_);
    return {};
  };

  if (const auto* plain = std::get_if<StratumResult::Plain>(&result.value)) {
    // The plain value may be absent. That is neither an acceptance nor a refusal, so the pending
    // entry stays.
    if (!plain->value) {
      log::warn(kTarget, "Unexpected result: {} for worker {}", debug_text(result), worker_);
      return {};
    }
    return *plain->value ? accept(std::nullopt) : reject();
  }
  if (const auto* eth = std::get_if<StratumResult::Eth>(&result.value)) return eth->ok ? accept(std::nullopt) : reject();
  if (const auto* subscribe = std::get_if<StratumResult::Subscribe>(&result.value)) {
    if (log::enabled(log::Level::Info)) {
      std::string subscriptions = "[";
      for (const auto& [a, b] : subscribe->subscriptions) {
        // The text starts as "[", so a length above 1 means that an item is already in it.
        if (subscriptions.size() > 1) subscriptions += ", ";
        subscriptions += "(" + debug_quote(a) + ", " + debug_quote(b) + ")";
      }
      subscriptions += "]";
      log::info(kTarget, "Subscribed: subscriptions={}, extranonce={}, nonce_size={} for worker {}",
                logged_half(subscriptions), logged_half(subscribe->extranonce), subscribe->nonce_size, worker_);
    }
    // The subscribe reply brings the first extranonce by the same path as a later set_extranonce
    // command. No pending share is involved.
    return set_extranonce(subscribe->extranonce, subscribe->nonce_size);
  }
  const auto& share = std::get<StratumResult::ShareResult>(result.value);
  return share.accepted ? accept(share.block_hash) : reject();
}

// An error may answer a share or a registration request. The pending entry tells which: with none,
// job_id stays empty and no share is counted as rejected.
Status StratumClient::handle_error(std::uint32_t id, const StratumError& error) {
  std::string job_id;
  if (auto entry = share_stats_->remove(id)) {
    // A refusal of one of our shares, whatever its reason.
    record_share_rejected();
    job_id = entry->job_id();
  } else {
    log::warn(kTarget, "No pending share for id={} for worker {}", id, worker_);
  }
  switch (error.code) {
    case StratumErrorCode::JobNotFound:
      log::info(kTarget, "Stale share detected (Job id: {}) for worker {}", logged(job_id), worker_);
      return {};
    case StratumErrorCode::DuplicateShare: {
      // fetch_add returns the old value, so `n` includes this duplicate. With `n` equal to the
      // limit the connection still stands; the next one ends it.
      const std::uint64_t n = duplicate_count_.fetch_add(1) + 1;
      log::info(kTarget, "Duplicate share detected (Job id: {}) for worker {}, count={}", logged(job_id), worker_, n);
      if (n > kMaxDuplicateShares) {
        log::warn(kTarget, "Excessive duplicate shares ({}) for worker {}. Disconnecting to request new extranonce.", n,
                  worker_);
        // Returning an error makes do_listen() end, which is how the connection is given up.
        return Error("Excessive duplicate shares, disconnecting");
      }
      return {};
    }
    case StratumErrorCode::LowDifficultyShare:
      log::info(kTarget, "Low difficulty share detected (Job id: {}) for worker {}", logged(job_id), worker_);
      return {};
    // The pool will not take work from this connection, so the error ends the listen loop, unlike
    // the share errors above.
    case StratumErrorCode::Unauthorized:
    case StratumErrorCode::NotSubscribed:
      log::warn(kTarget, "Got error code {}: {} for worker {}", debug_name(error.code), logged(error.message), worker_);
      return Error(error.message);
    case StratumErrorCode::Unknown:
    default:
      log::warn(kTarget, "Got error code {}: {} for worker {}", debug_name(error.code), logged(error.message), worker_);
      // Empty when the error did not answer one of our shares; the failed-share line is left out
      // then.
      if (!job_id.empty()) {
        log::warn(kTarget, "Failed share (Job id: {}) for worker {}: {}", logged_half(job_id), worker_,
                  logged_half(error.message));
      }
      return {};
  }
}

Status StratumClient::set_extranonce(std::string_view extranonce, std::uint32_t size) {
  return apply_extranonce(work_, extranonce, size, worker_);
}

Status StratumClient::set_difficulty(float difficulty) { return apply_difficulty(work_, difficulty, worker_); }

// ---- shares ----

asio::awaitable<void> share_sender_task(std::string mining_address, std::string worker, FoundBlockReceiver found,
                                        std::shared_ptr<std::atomic<std::uint32_t>> message_id,
                                        std::shared_ptr<ShareStats> share_stats, LineSender lines) {
  try {
    // Local to the task, so what was sent is forgotten with the connection, and no lock is needed.
    SentShares sent_shares;
    const std::string address_name = mining_address + "." + worker;
    for (;;) {
      auto [ec, item] = co_await async_receive(found, asio::experimental::as_tuple(asio::use_awaitable));
      // A closed channel or a cancelled wait ends the task, and its line sender goes with it.
      if (ec || !item) co_return;
      const auto* job = item->as_job();
      if (!job) {
        // Only pool jobs reach the pool client's miner; anything else is a broken invariant.
        log::error(kTarget, "Found share is not a pool job for worker {}", worker);
        co_return;
      }
      // The duplicate check comes before an id is taken, so a repeated nonce uses up no id and
      // leaves no pending entry.
      SentShares::Added added = sent_shares.add(job->job_id, job->nonce);
      if (!added.job) continue;  // already submitted
      if (added.job_full) {
        log::warn(kTarget, "Job {} has more than {} shares; its further nonces are not remembered for worker {}",
                  logged(job->job_id), kMaxRememberedNonces, worker);
      }
      const std::uint32_t id = message_id->fetch_add(1);
      // Counted in the statistics only when the pool accepts it.
      share_stats->insert(id, PendingShare{std::move(added.job), job->timestamp, job->nonce});
      // The nonce is padded to 16 digits: 0x1f is sent as "000000000000001f".
      StratumLine line = make_submit_line(id, address_name, job->job_id, fmt::format("{:016x}", job->nonce));
      Status s = co_await lines.send(std::move(line));
      if (!s) {
        // The line was not queued, so no reply will come to clear the entry stored above.
        share_stats->remove(id);
        const auto state = co_await asio::this_coro::cancellation_state;
        if (!cancelled(state)) log::warn(kTarget, "Failed to send share for worker {}: {}", worker, s.error().message);
        co_return;
      }
    }
  } catch (const std::exception&) {
    // Stopped with the client.
  }
}

}  // namespace brenlow
