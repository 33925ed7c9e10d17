#pragma once
// The worker-thread count of the asynchronous runtime, which the environment may set.
#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace brenlow {

inline constexpr const char* kRuntimeThreadsVariable = "BRENLOW_RUNTIME_THREADS";

// A set value: a whole number from 1 to 65535 under the command line's number rule (an
// optional "+", then digits only). Anything else is an error that names the setting, the
// value and what is wrong with it.
Result<std::uint16_t> parse_runtime_threads(std::string_view value);

}  // namespace brenlow
