/*
 * Turns errno values into text for diagnostics. OsError::last captures the number, and debug_text
 * later combines it with the kind name from the table and the C library's message, which passes
 * through quoted_text so that quotes and control characters cannot break the layout. Only the
 * number is stored; both texts are worked out anew on each call.
 */
#include "common/os_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace brenlow {

std::string_view os_error_kind_name(int code) noexcept {
  switch (code) {
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EINTR: return "Interrupted";
    case E2BIG: return "ArgumentListTooLong";
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this one label covers both; a second
    // one would not compile.
    case EAGAIN: return "WouldBlock";
    case ENOMEM: return "OutOfMemory";
    case EBUSY: return "ResourceBusy";
    case EEXIST: return "AlreadyExists";
    case EXDEV: return "CrossesDevices";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EINVAL: return "InvalidInput";
    case ETXTBSY: return "ExecutableFileBusy";
    case EFBIG: return "FileTooLarge";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EROFS: return "ReadOnlyFilesystem";
    case EMLINK: return "TooManyLinks";
    case EPIPE: return "BrokenPipe";
    case EDEADLK: return "Deadlock";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENOSYS: return "Unsupported";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case ELOOP: return "FilesystemLoop";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNRESET: return "ConnectionReset";
    case ENOTCONN: return "NotConnected";
    case ETIMEDOUT: return "TimedOut";
    case ECONNREFUSED: return "ConnectionRefused";
    case EHOSTUNREACH: return "HostUnreachable";
    case ESTALE: return "StaleNetworkFileHandle";
    case EDQUOT: return "QuotaExceeded";
    default: return "Uncategorized";
  }
}

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Plain char may be signed: without the cast, UTF-8 bytes from 0x80 up would compare as
    // negative, fall below 0x20 and be escaped instead of copied.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string OsError::message() const {
  // The returned pointer may refer to this local buffer, so the text is copied into the
  // std::string result before the buffer goes away.
  char buf[256];
  // GNU strerror_r: returns either buf or a static text.
  return strerror_r(code, buf, sizeof buf);
}

std::string OsError::debug_text() const {
  std::string out = "Os { code: ";
  out += std::to_string(code);
  out += ", kind: ";
  out += kind();
  out += ", message: ";
  out += quoted_text(message());
  out += " }";
  return out;
}

// Call this straight after the failing call, since later library calls may overwrite errno.
OsError OsError::last() noexcept { return OsError{errno}; }

}  // namespace brenlow
