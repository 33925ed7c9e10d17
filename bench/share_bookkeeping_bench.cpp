// Heap held by the pool client's share bookkeeping when a pool does its worst: it never
// answers, gives every share a new 64 KiB job id, or makes every nonce of one job a share.
// Each case reports the heap in use (glibc's count) after the flood, less that before it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>

#include "client/stratum/share_stats.h"

namespace {

using namespace brenlow;

double heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

void report(benchmark::State& state, double before, std::size_t entries) {
  state.counters["heap_MiB"] = (heap_in_use() - before) / (1024.0 * 1024.0);
  state.counters["entries"] = static_cast<double>(entries);
}

// A pool that never answers: 200,000 shares pending, each of a job with a new long id.
void pending_long_job_ids(benchmark::State& state) {
  for (auto _ : state) {
    const double before = heap_in_use();
    ShareStats stats;
    const std::string base(64 * 1024, 'j');
    for (std::uint32_t id = 0; id < 200000; ++id) {
      stats.insert(id, PendingShare{std::make_shared<const std::string>(base + std::to_string(id)), 0, id});
    }
    report(state, before, stats.size());
  }
}

// A pool that never answers, with short job ids: the entry count bound.
void pending_short_job_ids(benchmark::State& state) {
  for (auto _ : state) {
    const double before = heap_in_use();
    ShareStats stats;
    for (std::uint32_t id = 0; id < 200000; ++id) {
      stats.insert(id, PendingShare{std::make_shared<const std::string>(std::to_string(id)), 0, id});
    }
    report(state, before, stats.size());
  }
}

// Remembered nonces: eight live jobs with 64 KiB ids, then two million shares of one job.
void remembered_nonces(benchmark::State& state) {
  for (auto _ : state) {
    const double before = heap_in_use();
    SentShares sent;
    const std::string base(64 * 1024, 'j');
    for (int j = 0; j < 8; ++j) {
      for (std::uint64_t n = 0; n < 60000; ++n) sent.add(base + std::to_string(j), n * 0x9e3779b97f4a7c15ull);
    }
    for (std::uint64_t n = 0; n < 2000000; ++n) sent.add(base, n * 0x9e3779b97f4a7c15ull);
    report(state, before, sent.nonce_count());
  }
}

BENCHMARK(pending_long_job_ids)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(pending_short_job_ids)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(remembered_nonces)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
