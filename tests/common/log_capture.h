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
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (contains(needle)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return contains(needle);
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

}  // namespace brenlow::testing
