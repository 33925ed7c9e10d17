/*
 * Loops over write(2) until the view is used up; empty data succeeds without a system call.
 */
#include "common/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace brenlow {

bool write_all(int fd, std::string_view data) noexcept {
  const char* p = data.data();
  std::size_t size = data.size();
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Earlier parts of the data may already be written.
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace brenlow
