#pragma once
// Temporary directories, captured output files and environment guards for the log tests.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace brenlow::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brenlow-log-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec)) {
      if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Everything written to the file behind `fd` so far.
inline std::string read_fd(int fd) {
  std::string out;
  char buf[4096];
  off_t pos = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, pos);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    pos += n;
  }
  return out;
}

// Empties a captured output: length and write position back to 0.
inline bool clear_file(std::FILE* f) {
  return ::ftruncate(fileno(f), 0) == 0 && ::lseek(fileno(f), 0, SEEK_SET) == 0;
}

inline std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  std::string out = read_fd(fd);
  ::close(fd);
  return out;
}

// Sets or unsets environment variables for one scope; restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
    ::tzset();
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    ::tzset();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace brenlow::testing
