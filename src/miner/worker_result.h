#pragma once
// How a worker thread ended. An ordinary error (nonce exhaustion, the slot closed while
// mining) is reported by the miner's stop as "Error when closing Worker: {}"; a fatal
// end (a broken invariant or a forced shutdown) ends only that thread and is reported
// as a worker that failed to close gracefully.
#include <string>

#include "common/result.h"

namespace brenlow {

struct WorkerError {
  std::string message;
  bool fatal = false;
};

using WorkerResult = Result<void, WorkerError>;

}  // namespace brenlow
