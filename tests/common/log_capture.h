#pragma once
// A process-wide Debug logger for tests, writing to a temporary "debug.log" that the tests
// read back (the terminal outputs go to temporary files).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/log_setup.h"
#include "common/wait.h"

namespace brenlow::testing {

class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  // Waits for the record; only a failing test waits the whole limit.
  bool eventually_contains(const std::string& needle, std::chrono::milliseconds limit = kEventLimit) const {
    return eventually([&] { return contains(needle); }, limit);
  }
  // Text logged from now on: call mark() first, then since(mark).
  std::size_t mark() const { return text().size(); }
  std::string since(std::size_t mark) const {
    const std::string all = text();
    return mark < all.size() ? all.substr(mark) : std::string();
  }

 private:
  LogCapture() {
    char tmpl[] = "/tmp/brenlow-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = (dir_ / "debug.log").string();
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    (void)log::init_logging(log::Level::Debug, log::LogOutputs{path_, out_, err_});
  }
  ~LogCapture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::string path_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

inline std::size_t count_in(const std::string& text, const std::string& needle) {
  std::size_t k = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++k;
  return k;
}

// Waits until the log holds `count` records with `needle` written after `mark`
// (LogCapture::mark()).
inline bool logged_since(std::size_t mark, const std::string& needle, std::size_t count = 1) {
  const auto& log = LogCapture::instance();
  return eventually([&] { return count_in(log.since(mark), needle) >= count; });
}

}  // namespace brenlow::testing
