// Process entry: standard streams and SIGPIPE, the asynchronous runtime, the main task
// on the main thread, and the final line of a failed start-up.
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime_threads.h"
#include "app/startup.h"
#include "common/fd_write.h"
#include "common/memory.h"
#include "common/thread.h"
#include "miner/system_info.h"

namespace {

// Every standard stream that is not open is opened on /dev/null, so later writes and
// the files the program opens never land on descriptors 0 to 2 by accident.
void ensure_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (opened != fd) {
      if (::dup2(opened, fd) < 0) std::abort();
      ::close(opened);
    }
  }
}

// The environment's setting when it is set; else one runtime worker thread per CPU the
// process may use (its affinity mask and its control group's CPU quota both count). A
// bad setting ends the process before anything has started.
unsigned runtime_threads() {
  const char* setting = std::getenv(brenlow::kRuntimeThreadsVariable);
  if (setting == nullptr) return brenlow::usable_cpu_count();
  auto threads = brenlow::parse_runtime_threads(setting);
  if (!threads.ok()) {
    (void)brenlow::write_all(STDERR_FILENO, "fatal: " + threads.error().message + "\n");
    std::_Exit(1);
  }
  return *threads;
}

}  // namespace

int main(int argc, char** argv) {
  brenlow::configure_allocator();
  ensure_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  const unsigned threads = runtime_threads();

  // The runtime: worker threads of its own for the clients' tasks; the main task runs on
  // the main thread in a context of its own.
  asio::io_context runtime(static_cast<int>(threads));
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> workers;
  try {
    // Numbered at creation, so Debug lines name the runtime's threads in start order.
    for (unsigned i = 0; i < threads; ++i) workers.push_back(brenlow::spawn_thread([&runtime] { runtime.run(); }));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }

  asio::io_context main_context(1);
  std::optional<brenlow::AppError> failure;
  asio::co_spawn(main_context, brenlow::async_main(std::move(args), runtime.get_executor()),
                 [&failure](std::exception_ptr e, brenlow::AppError error) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       failure = brenlow::AppError::text(ex.what());
                     } catch (...) {
                       failure = brenlow::AppError::text("start-up failed");
                     }
                   } else {
                     failure = std::move(error);
                   }
                 });
  main_context.run();

  work.reset();
  runtime.stop();
  for (auto& t : workers) t.join();

  if (!failure) return 0;
  const std::string line = "Error: " + failure->debug + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return 1;
}
