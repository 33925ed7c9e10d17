#pragma once
// The process-wide log facade. Every module logs through it with its own target;
// nothing is formatted unless the record passes the threshold.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

namespace brenlow::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace detail {
extern std::atomic<int> g_threshold;
}

inline bool enabled(Level level) noexcept {
  return static_cast<int>(level) <= detail::g_threshold.load(std::memory_order_relaxed);
}

// The calling thread's process-local number, shown in Debug and Trace lines: the main
// thread is 1; other threads are numbered in creation order when started through
// spawn_thread (common/thread.h), otherwise when they first ask.
std::uint64_t thread_number() noexcept;

namespace detail {
// Takes the next number for a thread about to be created (spawn_thread).
std::uint64_t reserve_thread_number() noexcept;
// Gives the calling thread a number reserved for it.
void adopt_thread_number(std::uint64_t number) noexcept;
}  // namespace detail

// Hands an already formatted record to the installed logger (no-op when none is).
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace brenlow::log

namespace brenlow::targets {
inline constexpr std::string_view app = "brenlow_miner";
inline constexpr std::string_view cli = "brenlow_miner::cli";
inline constexpr std::string_view dev_fee = "brenlow_miner::dev_fee";
inline constexpr std::string_view miner = "brenlow_miner::miner";
inline constexpr std::string_view grpc = "brenlow_miner::client::grpc";
inline constexpr std::string_view stratum = "brenlow_miner::client::stratum";
inline constexpr std::string_view stratum_codec = "brenlow_miner::client::stratum::stratum_codec";
}  // namespace brenlow::targets
