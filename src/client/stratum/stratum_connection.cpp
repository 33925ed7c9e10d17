/*
 * Reads and writes stratum lines over one TCP socket. Bytes read collect in read_buffer_, from
 * which receive hands out one decoded item per call, with readable_, eof_seen_ and errored_
 * carrying the read state between calls. Outgoing lines gather in write_buffer_: send encodes into
 * it and flush empties it to the socket, so a line may wait there until flush or close is called.
 */
#include "client/stratum/stratum_connection.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/use_awaitable.hpp>

#include <array>

namespace brenlow {

namespace {
constexpr std::size_t kReadChunk = 8192;

StratumReceiveItem to_item(StratumDecodeResult r) {
  if (r) return std::move(*r);
  return std::move(r).error();
}
}  // namespace

StratumConnection::StratumConnection(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  read_buffer_.reserve(kReadChunk);
  write_buffer_.reserve(kStratumWriteBufferLimit);
}

asio::awaitable<StratumReceiveItem> StratumConnection::receive() {
  for (;;) {
    if (errored_) {
      errored_ = false;
      readable_ = false;
      co_return StratumStreamEnd{};
    }
    if (readable_ && eof_seen_) {
      if (auto r = codec_.decode_eof(read_buffer_)) {
        if (!r->ok()) errored_ = true;
        co_return to_item(std::move(*r));
      }
      readable_ = false;
      co_return StratumStreamEnd{};
    }
    // One read may bring several lines, so buffered lines are handed out before the socket is read
    // again.
    if (readable_) {
      if (auto r = codec_.decode(read_buffer_)) {
        if (!r->ok()) errored_ = true;
        co_return to_item(std::move(*r));
      }
      readable_ = false;
    }
    std::array<char, kReadChunk> chunk;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::eof) {
      errored_ = true;
      co_return StratumCodecError::io();
    }
    if (n == 0) {
      if (eof_seen_) co_return StratumStreamEnd{};
      // The end of input goes round the loop once more, so decode_eof can hand out an unterminated
      // last line.
      eof_seen_ = true;
    } else {
      eof_seen_ = false;
      read_buffer_.append(chunk.data(), n);
    }
    readable_ = true;
  }
}

asio::awaitable<CodecStatus> StratumConnection::send(const StratumLine& line) {
  // The limit is soft: with 8191 bytes waiting, a 300-byte line is still added whole, and the next
  // send flushes first.
  if (write_buffer_.size() >= kStratumWriteBufferLimit) {
    auto flushed = co_await flush();
    if (!flushed) co_return flushed;
  }
  codec_.encode(line, write_buffer_);
  co_return CodecStatus{};
}

asio::awaitable<CodecStatus> StratumConnection::flush() {
  while (!write_buffer_.empty()) {
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(write_buffer_), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return StratumCodecError::io();
    // A write may take only part of the buffer; the rest goes out in the next round.
    write_buffer_.erase(0, n);
  }
  co_return CodecStatus{};
}

asio::awaitable<CodecStatus> StratumConnection::close() {
  auto flushed = co_await flush();
  if (!flushed) co_return flushed;
  std::error_code ec;
  // Only the sending side is shut down, which leaves the receiving side open.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return StratumCodecError::io();
  co_return CodecStatus{};
}

void StratumConnection::abort() noexcept {
  // Not close(): a write usually fails because the pool closed first, and its last lines
  // and the end of the stream are still to be read, so the run ends for what really happened.
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

}  // namespace brenlow
