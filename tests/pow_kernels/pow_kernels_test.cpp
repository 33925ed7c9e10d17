/*
 * Runs each proof-of-work kernel the CPU supports against known digests and against the scalar
 * pow_hash on random batches, then checks how a kernel is chosen from CPU features. Kernels have
 * two entry points: hash_nonces starts from a state made from a 72-byte header, hash_inputs from
 * digests already computed. The random test compares both with the same reference, slot by slot.
 */
#include "pow/pow_kernel.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pow/pow_hash.h"

namespace brenlow {
namespace {

using Header = std::array<std::uint8_t, 72>;

// Reads two hex digits per byte, so the text must have at least 64 of them.
Hash32 hash_from_hex(const char* hex) {
  Hash32 out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return out;
}

// The input digest the straightforward way: the library's hasher over header and nonce.
Hash32 input_digest(const Header& header, std::uint64_t nonce) {
  // Hashes 72 header bytes and 8 nonce bytes, 80 in all. BLAKE3 works in blocks of 64, so the
  // nonce falls in the second block and the first is the same for every nonce of a header.
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, header.data(), header.size());
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  blake3_hasher_update(&h, le, sizeof le);
  Hash32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Puts the hash in bytes 0 to 31 and the timestamp, little-endian, in 32 to 39. The remaining 32
// bytes stay zero, and the nonce is hashed right after them.
Header mining_header(const Hash32& pre_pow_hash, std::uint64_t timestamp) {
  Header header{};
  std::copy(pre_pow_hash.begin(), pre_pow_hash.end(), header.begin());
  for (int i = 0; i < 8; ++i) header[32 + i] = static_cast<std::uint8_t>(timestamp >> (8 * i));
  return header;
}

class PowKernelTest : public ::testing::TestWithParam<PowKernelKind> {
 protected:
  // A skip in SetUp keeps the test body from running; executing instructions the CPU lacks would
  // kill the whole test process.
  void SetUp() override {
    if (!pow_kernel_runs_on(GetParam(), detect_cpu_features()))
      GTEST_SKIP() << "this CPU cannot run the " << pow_kernel(GetParam()).name() << " kernel";
  }
  const PowKernel& kernel() const { return pow_kernel(GetParam()); }
};

TEST_P(PowKernelTest, WorkedValues) {
  // Given input digests, alone and inside a batch of mixed round counts.
  Hash32 sequence{};
  for (int i = 0; i < 32; ++i) sequence[i] = static_cast<std::uint8_t>(i);
  const std::uint64_t timestamp = 1700000000000ull;
  std::vector<Hash32> inputs = {Hash32{}, sequence};
  std::vector<std::uint64_t> nonces = {0, 0x0123456789abcdefull};
  const std::vector<Hash32> expected = {
      hash_from_hex("af59de3bc7d66313f3e438a1a978c4f05bc8c6ce22f837f1b03463d599d7aefd"),
      hash_from_hex("627de0f2e1d253b1a7711ede7159e2c87fb22c5e413d8ae86f092f83c01aff0d")};
  // The first row is taken at timestamp 0; its round count comes from that timestamp.
  std::vector<Hash32> out(2);
  // A call takes one timestamp for its whole batch, so the two rows need separate calls. Results
  // go to the front of out, which is why both checks read out[0].
  kernel().hash_inputs(std::span(inputs).first(1), 0, std::span(nonces).first(1), out);
  EXPECT_EQ(format_hash_hex(out[0]), format_hash_hex(expected[0]));
  kernel().hash_inputs(std::span(inputs).subspan(1), timestamp, std::span(nonces).subspan(1), out);
  EXPECT_EQ(format_hash_hex(out[0]), format_hash_hex(expected[1]));

  // From a mining state's hash header: the worked node block.
  const Header header =
      mining_header(hash_from_hex("dfd78fcc311f6830da7c030bc6946526e51f74553b8bdc38d7d54a771e095b54"),
                    timestamp);
  const PowKernelState state = make_pow_kernel_state(header, timestamp);
  std::vector<std::uint64_t> batch(kPowKernelMaxBatch);
  // Slot 7 gets exactly the worked nonce, with neighbours on both sides, so a kernel that mixes up
  // its slots fails here. Slot 0 holds 0x0123456789abcde8.
  for (std::size_t i = 0; i < batch.size(); ++i) batch[i] = 0x0123456789abcdefull + i - 7;
  std::vector<Hash32> results(batch.size());
  kernel().hash_nonces(state, batch, results);
  EXPECT_EQ(format_hash_hex(results[7]),
            "30f1cf85be233c398b9c213f744e259de78ca03e9d7003890c3c2d48b886a869");
}

// Random headers, timestamps, nonces and batch sizes against the straightforward path,
// spread over all hardware threads.
TEST_P(PowKernelTest, MatchesReferenceOnRandomNonces) {
  constexpr std::size_t kNonces = BRENLOW_KERNEL_TEST_NONCES;
  // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound of one
  // thread.
  const unsigned threads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
  // Rounded up so that the threads together cover at least kNonces: 1000 nonces on 16 threads make
  // 63 each, 1008 in all.
  const std::size_t per_thread = (kNonces + threads - 1) / threads;

  std::atomic<std::size_t> checked{0};
  std::array<std::atomic<std::size_t>, 8> per_round_count{};
  // Guards mismatches while the threads run. After the joins it is read without the lock.
  std::mutex mismatch_mutex;
  std::vector<std::string> mismatches;

  auto work = [&](unsigned thread_index) {
    // The seed depends only on thread index and kernel, so threads draw different numbers and a
    // failing run can be repeated.
    std::mt19937_64 rng(0x5eed0000u + thread_index * 7919u + static_cast<unsigned>(GetParam()));
    std::vector<std::uint64_t> nonces(kPowKernelMaxBatch);
    std::vector<Hash32> inputs(kPowKernelMaxBatch);
    std::vector<Hash32> out(kPowKernelMaxBatch);
    std::size_t done = 0;
    for (unsigned batch_index = 0; done < per_thread; ++batch_index) {
      Header header;
      for (auto& b : header) b = static_cast<std::uint8_t>(rng());
      const std::uint64_t timestamp = rng();
      // Mostly the worker's batch of 32, but every size and both entry points occur.
      const std::size_t sizes[] = {32, 32, 32, 1 + rng() % kPowKernelMaxBatch};
      // The last batch is cut to what is left. It is never empty, because the loop runs only while
      // done is below per_thread.
      const std::size_t count = std::min(sizes[batch_index % 4], per_thread - done);
      for (std::size_t i = 0; i < count; ++i) nonces[i] = rng();
      // The largest nonce goes in the last used slot of every eighth batch, since random draws
      // would practically never hit it.
      if (batch_index % 8 == 5) nonces[count - 1] = ~0ull;

      // 5 shares no factor with the cycle of 4 sizes, so over 20 batches hash_inputs meets each
      // entry of sizes: batches 4, 9, 14 and 19 use entries 0, 1, 2 and 3.
      const bool from_inputs = batch_index % 5 == 4;
      std::span<const std::uint64_t> batch(nonces.data(), count);
      std::span<Hash32> results(out.data(), count);
      if (from_inputs) {
        for (std::size_t i = 0; i < count; ++i)
          for (auto& b : inputs[i]) b = static_cast<std::uint8_t>(rng());
        kernel().hash_inputs(std::span<const Hash32>(inputs.data(), count), timestamp, batch,
                             results);
      } else {
        // The header bytes are all random, including those where a timestamp would sit, so the
        // round count has to come from the timestamp argument, as it does in the reference below.
        kernel().hash_nonces(make_pow_kernel_state(header, timestamp), batch, results);
      }
      for (std::size_t i = 0; i < count; ++i) {
        const Hash32 input = from_inputs ? inputs[i] : input_digest(header, nonces[i]);
        const Hash32 expected = pow_hash(input, timestamp, nonces[i]);
        // Maps round counts 16 to 23 onto the eight counters.
        ++per_round_count[pow_round_count(input, timestamp) - 16];
        if (out[i] != expected) {
          std::lock_guard lock(mismatch_mutex);
          // Five examples are enough to look into; the test fails as soon as one is recorded, so
          // dropping the rest hides nothing.
          if (mismatches.size() < 5)
            mismatches.push_back("input " + format_hash_hex(input) + " timestamp " +
                                 std::to_string(timestamp) + " nonce " + std::to_string(nonces[i]) +
                                 " slot " + std::to_string(i) + "/" + std::to_string(count) +
                                 ": got " + format_hash_hex(out[i]) + ", want " +
                                 format_hash_hex(expected));
        }
      }
      done += count;
    }
    checked += done;
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work, t);
  // The lambda refers to locals of this test, so all threads must end before the results are read
  // or the function returns.
  for (auto& t : pool) t.join();

  EXPECT_GE(checked.load(), kNonces);
  for (const auto& m : mismatches) ADD_FAILURE() << m;
  // Demands that all eight round counts occurred, so the nonce count set by the build must be
  // large enough for chance to produce each of them.
  for (unsigned r = 0; r < 8; ++r)
    EXPECT_GT(per_round_count[r].load(), 0u) << "no nonce with round count " << 16 + r;
}

// The kernel's name becomes part of the test name, so it has to be unique and made of characters
// GoogleTest accepts there: letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kernels, PowKernelTest,
                         ::testing::ValuesIn(kAllPowKernelKinds),
                         [](const auto& info) { return std::string(pow_kernel(info.param).name()); });

TEST(PowKernelDispatch, ChoosesTheWidestKernelTheFeaturesAllow) {
  struct Case {
    CpuFeatures features;
    PowKernelKind expected;
  };
  // Avx512Vbmi needs F, BW and VBMI together; with F but only one of the other two, the choice
  // falls back to Avx512.
  const Case cases[] = {
      {{}, PowKernelKind::Portable},
      {{.avx2 = true}, PowKernelKind::Avx2},
      {{.avx2 = true, .avx512f = true}, PowKernelKind::Avx512},
      {{.avx2 = true, .avx512f = true, .avx512bw = true}, PowKernelKind::Avx512},
      {{.avx2 = true, .avx512f = true, .avx512vbmi = true}, PowKernelKind::Avx512},
      {{.avx2 = true, .avx512f = true, .avx512bw = true, .avx512vbmi = true},
       PowKernelKind::Avx512Vbmi},
      // Without AVX-512 F nothing of AVX-512 is usable.
      {{.avx2 = true, .avx512bw = true, .avx512vbmi = true}, PowKernelKind::Avx2},
      {{.avx512bw = true, .avx512vbmi = true}, PowKernelKind::Portable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_pow_kernel(c.features).kind(), c.expected)
        << "avx2 " << c.features.avx2 << " f " << c.features.avx512f << " bw "
        << c.features.avx512bw << " vbmi " << c.features.avx512vbmi;
  }
  // Whatever the features, the choice is a kernel they can run.
  for (unsigned bits = 0; bits < 16; ++bits) {
    // Goes through all 16 combinations, including those the table leaves out, such as F without
    // AVX2 (bits 2).
    const CpuFeatures f{.avx2 = (bits & 1) != 0, .avx512f = (bits & 2) != 0,
                        .avx512bw = (bits & 4) != 0, .avx512vbmi = (bits & 8) != 0};
    EXPECT_TRUE(pow_kernel_runs_on(select_pow_kernel(f).kind(), f)) << "feature bits " << bits;
  }
}

TEST(PowKernelDispatch, BestKernelRunsOnThisCpu) {
  const CpuFeatures here = detect_cpu_features();
  const PowKernel& best = best_pow_kernel();
  // Compares addresses: the best kernel must be the very object the selection returns, and the
  // same one on each call.
  EXPECT_EQ(&best, &select_pow_kernel(here));
  EXPECT_TRUE(pow_kernel_runs_on(best.kind(), here));
  EXPECT_EQ(&best_pow_kernel(), &best);
  // Looking up a kernel and asking its kind hashes nothing, so this covers kinds this CPU can't
  // run as well.
  for (auto kind : kAllPowKernelKinds) EXPECT_EQ(pow_kernel(kind).kind(), kind);
}

}  // namespace
}  // namespace brenlow
