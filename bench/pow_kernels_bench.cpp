// Nonces per second of the straightforward path (the library's hasher per digest) and of
// every batch kernel this CPU can run, on one thread and on all hardware threads, with
// each kernel's ratio to the straightforward path at the same thread count.
#include <benchmark/benchmark.h>
#include <blake3.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pow/pow_hash.h"
#include "pow/pow_kernel.h"

namespace {

using brenlow::Hash32;

constexpr std::size_t kWorkerBatch = 32;  // what a CPU worker hands a kernel at once
constexpr std::uint64_t kTimestamp = 1700000000000ull;

// Only the first 40 bytes are filled and the other 32 stay zero. The cast wraps modulo 256: i = 39
// gives 276, stored as 20. Both paths hash this same header.
std::array<std::uint8_t, 72> bench_header() {
  std::array<std::uint8_t, 72> header{};
  for (int i = 0; i < 40; ++i) header[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return header;
}

// Every thread gets its own nonce range, as the workers do.
std::uint64_t first_nonce(const benchmark::State& state) {
  // The thread index goes into the bits from 48 up: thread 0 starts at 0, thread 1 at 2^48. The
  // ranges stay apart until a thread has gone through 2^48 nonces.
  return static_cast<std::uint64_t>(state.thread_index()) << 48;
}

// An iteration covers a whole batch, so the count is scaled before the library divides it by time:
// 1,000 iterations of 32 count as 32,000 nonces. Counters of several threads are summed, which
// makes the rate a total.
void set_rate(benchmark::State& state, std::size_t nonces_per_iteration) {
  state.counters["nonces/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * nonces_per_iteration), benchmark::Counter::kIsRate);
}

void straightforward(benchmark::State& state) {
  const auto header = bench_header();
  blake3_hasher prefed;
  blake3_hasher_init(&prefed);
  blake3_hasher_update(&prefed, header.data(), header.size());
  std::uint64_t nonce = first_nonce(state);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kWorkerBatch; ++i, ++nonce) {
      // Finalizing needs the nonce absorbed after the header, so each nonce works on a copy;
      // updating prefed itself would chain the nonces together.
      blake3_hasher h = prefed;
      std::uint8_t le[8];
      // Lowest byte first: nonce 0x0102 gives 02 01 and then six zeros.
      for (int b = 0; b < 8; ++b) le[b] = static_cast<std::uint8_t>(nonce >> (8 * b));
      blake3_hasher_update(&h, le, sizeof le);
      Hash32 input;
      blake3_hasher_finalize(&h, input.data(), input.size());
      benchmark::DoNotOptimize(brenlow::pow_hash(input, kTimestamp, nonce));
    }
  }
  set_rate(state, kWorkerBatch);
}

// State and buffers are set up before the timed loop, but refilling the nonces is inside it and
// counts towards the kernel's cost.
void kernel(benchmark::State& state, const brenlow::PowKernel* k, std::size_t batch) {
  const brenlow::PowKernelState pow_state = brenlow::make_pow_kernel_state(bench_header(), kTimestamp);
  std::vector<std::uint64_t> nonces(batch);
  std::vector<Hash32> out(batch);
  std::uint64_t nonce = first_nonce(state);
  for (auto _ : state) {
    for (auto& n : nonces) n = nonce++;
    k->hash_nonces(pow_state, nonces, out);
    benchmark::DoNotOptimize(out.data());
    // Together with the escaped pointer above, this makes the compiler treat the digests as read,
    // so their writes cannot be dropped.
    benchmark::ClobberMemory();
  }
  set_rate(state, batch);
}

// Prints the usual table, then the rates and ratios once every run is in.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Repetitions also yield aggregate rows such as mean and median; those and failed runs would
      // distort the ratio table.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = run.counters.find("nonces/s");
      if (it == run.counters.end()) continue;
      // The thread count stays out of the name and goes into the key beside it, so the baseline
      // can be matched by its bare name at each count.
      const std::string name = run.run_name.function_name + run.run_name.args;
      rates_.emplace_back(std::make_pair(name, run.threads), it->second.value);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // The baselines are gathered in a first pass, so the ratios do not depend on run order. With
    // repetitions, the last straightforward rate for a thread count wins.
    std::map<std::int64_t, double> baseline;
    for (const auto& [key, rate] : rates_)
      if (key.first == "straightforward") baseline[key.second] = rate;
    std::printf("\n%-28s %8s %16s %10s\n", "path", "threads", "nonces/s", "ratio");
    for (const auto& [key, rate] : rates_) {
      const auto b = baseline.find(key.second);
      // A filter can leave out the baseline, in which case the ratio prints as 0.00x. Otherwise 30
      // million against 10 million nonces/s prints as 3.00x.
      const double ratio = b != baseline.end() && b->second > 0 ? rate / b->second : 0.0;
      std::printf("%-28s %8lld %16.0f %9.2fx\n", key.first.c_str(),
                  static_cast<long long>(key.second), rate, ratio);
    }
  }

 private:
  std::vector<std::pair<std::pair<std::string, std::int64_t>, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const auto features = brenlow::detect_cpu_features();
  for (int threads : {1, all}) {
    benchmark::RegisterBenchmark("straightforward", straightforward)->Threads(threads)->UseRealTime();
    for (auto kind : brenlow::kAllPowKernelKinds) {
      if (!brenlow::pow_kernel_runs_on(kind, features)) continue;
      // The registration keeps this pointer and uses it only when the benchmarks run, so the
      // kernel must outlive this loop.
      const brenlow::PowKernel* k = &brenlow::pow_kernel(kind);
      for (std::size_t batch : {kWorkerBatch, brenlow::kPowKernelMaxBatch}) {
        const std::string name = std::string(k->name()) + "/batch:" + std::to_string(batch);
        benchmark::RegisterBenchmark(name.c_str(), kernel, k, batch)->Threads(threads)->UseRealTime();
      }
    }
    // With one hardware thread, the second pass would register every benchmark again under the
    // same name.
    if (all == 1) break;
  }
  // Initialize removes the flags it knows from argv, so whatever is left is reported as
  // unrecognized and ends the run with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
