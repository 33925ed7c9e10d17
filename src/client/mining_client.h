#pragma once
// The one interface through which a client run drives either client (node or pool)
// without knowing which it is. Connecting is not part of it: each client has its own
// connect operation that yields a connected client, held from then on as a MiningClient.
//
// Calling order of a client run: register_client (awaited), then block_sender once (its
// handle goes into the MinerManager), then listen with that MinerManager (awaited). When
// listen completes, the MinerManager is released first, then the client.
//
// Both asynchronous operations run on the asio runtime as coroutines and may be abandoned
// at any wait point (cancellation through the awaiting coroutine, for example as the loser
// of `a || b`); an abandoned operation releases what it holds and has no further effect.
#include <asio/awaitable.hpp>

#include "common/result.h"
#include "miner/found_block.h"

namespace brenlow {

class MinerManager;

class MiningClient {
 public:
  MiningClient() = default;
  MiningClient(const MiningClient&) = delete;
  MiningClient& operator=(const MiningClient&) = delete;

  // Release: stops the client's background tasks, closes its channels and releases its
  // connection. May block briefly; call it off the hot path of the runtime's threads.
  virtual ~MiningClient();

  // Registers the client with its peer. (`register` itself is a reserved word.)
  virtual asio::awaitable<Status> register_client() = 0;

  // Runs the client's receive loop, handing every template or job to
  // `MinerManager::process_block_template`; an error from it ends the loop with that
  // same error. The miner is used exclusively until listen completes.
  virtual asio::awaitable<Status> listen(MinerManager& miner) = 0;

  // A new sender handle of the client's found-block channel; cannot fail. The channel
  // stays open while the client or any handed-out handle exists.
  virtual FoundBlockSender block_sender() = 0;
};

}  // namespace brenlow
