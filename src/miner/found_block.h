#pragma once
// The found-block channel: workers send finds with a blocking send, the client takes
// them on the async runtime (common/channel_async.h) and submits them.
#include <cstddef>

#include "common/channel.h"
#include "miner/work_template.h"

namespace brenlow {

using FoundBlockSender = ChannelSender<WorkTemplate>;
using FoundBlockReceiver = ChannelReceiver<WorkTemplate>;

// Capacities the clients use.
inline constexpr std::size_t kNodeFoundBlockCapacity = 1;
inline constexpr std::size_t kPoolFoundBlockCapacity = 100;

inline std::pair<FoundBlockSender, FoundBlockReceiver> make_found_block_channel(std::size_t capacity) {
  return make_channel<WorkTemplate>(capacity);
}

}  // namespace brenlow
