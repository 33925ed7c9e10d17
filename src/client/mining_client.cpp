#include "client/mining_client.h"

namespace brenlow {

// Out of line so the interface's vtable has one home.
MiningClient::~MiningClient() = default;

}  // namespace brenlow
