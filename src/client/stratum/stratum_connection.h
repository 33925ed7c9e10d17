#pragma once
// A pool's TCP stream framed as JSON lines. The receive half (receive) and the send half
// (send, flush, close) are used by two coroutines that both run on the socket's strand,
// so decoding and encoding never run at the same time.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <string>
#include <variant>

#include "client/stratum/stratum_codec.h"

namespace brenlow {

// The pool closed the connection (or the stream ended after an error).
struct StratumStreamEnd {};
using StratumReceiveItem = std::variant<StratumStreamEnd, StratumLine, StratumCodecError>;
using CodecStatus = Result<void, StratumCodecError>;

class StratumConnection {
 public:
  explicit StratumConnection(asio::ip::tcp::socket socket);

  // Receive half: the next line, a decode or read error, or the end of the stream.
  asio::awaitable<StratumReceiveItem> receive();

  // Send half: encodes `line` into the write buffer, writing the buffer out first when it
  // holds kStratumWriteBufferLimit bytes or more.
  asio::awaitable<CodecStatus> send(const StratumLine& line);
  // Writes the whole write buffer to the stream.
  asio::awaitable<CodecStatus> flush();
  // Flushes, then shuts down the sending direction.
  asio::awaitable<CodecStatus> close();
  // Shuts the stream down in both directions: a waiting or later receive still gets what the
  // peer sent before, then the end of the stream (or the error the peer caused, a reset say).
  void abort() noexcept;

  bool write_buffer_empty() const noexcept { return write_buffer_.empty(); }

 private:
  asio::ip::tcp::socket socket_;
  StratumCodec codec_;
  std::string read_buffer_;
  std::string write_buffer_;
  bool eof_seen_ = false;
  bool readable_ = false;
  bool errored_ = false;
};

}  // namespace brenlow
