// Per-nonce cost of the straightforward path, as a CPU worker pays it: copy the
// pre-fed hasher, add the 8 nonce bytes, finalize, then pow_hash.
#include <benchmark/benchmark.h>
#include <blake3.h>

#include "pow/pow_hash.h"

namespace {

void BM_PowHashPerNonce(benchmark::State& state) {
  blake3_hasher prefed;
  blake3_hasher_init(&prefed);
  std::uint8_t header[72] = {};
  for (int i = 0; i < 72; ++i) header[i] = static_cast<std::uint8_t>(i * 7);
  blake3_hasher_update(&prefed, header, sizeof header);
  const std::uint64_t timestamp = 1700000000000ull;
  std::uint64_t nonce = 0;
  for (auto _ : state) {
    blake3_hasher h = prefed;
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
    blake3_hasher_update(&h, le, sizeof le);
    brenlow::Hash32 input;
    blake3_hasher_finalize(&h, input.data(), 32);
    benchmark::DoNotOptimize(brenlow::pow_hash(input, timestamp, nonce));
    ++nonce;
  }
  state.counters["nonces/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PowHashPerNonce);

}  // namespace

BENCHMARK_MAIN();
