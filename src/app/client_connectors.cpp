/*
 * Adapts the two clients' connect operations to the signatures run_client calls through
 * ClientConnectors. Each coroutine waits for its client's connect and hands back either the error
 * or the connected client as a ClientPtr.
 */
#include "app/client_run.h"
#include "client/grpc/grpc_client.h"
#include "client/stratum/stratum_client.h"

namespace brenlow {

namespace {

asio::awaitable<Result<ClientPtr>> connect_pool(std::string address, std::string mining_address,
                                                std::optional<std::string> password) {
  auto client = co_await StratumClient::connect(std::move(address), std::move(mining_address), std::move(password));
  if (!client.ok()) co_return std::move(client).error();
  co_return ClientPtr(std::move(*client));
}

asio::awaitable<Result<ClientPtr>> connect_node(std::string address, std::string mining_address,
                                                bool mine_when_not_synced) {
  auto client = co_await GrpcClient::connect(std::move(address), std::move(mining_address), mine_when_not_synced);
  if (!client.ok()) co_return std::move(client).error();
  co_return ClientPtr(std::move(*client));
}

}  // namespace

// In the field order of ClientConnectors, stratum before grpc; both are set, so run_client finds a
// connector for either scheme.
ClientConnectors default_client_connectors() { return {&connect_pool, &connect_node}; }

}  // namespace brenlow
