#pragma once
// Writing to a file descriptor without losing data to a signal: the worker wake-up signal
// is installed without SA_RESTART, so a write it interrupts returns EINTR.
#include <cstddef>
#include <string_view>

namespace brenlow {

// Writes all of `data` to `fd`, retrying writes cut short or interrupted by a signal;
// false when a write fails for another reason.
bool write_all(int fd, std::string_view data) noexcept;

}  // namespace brenlow
