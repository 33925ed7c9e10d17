#include <gtest/gtest.h>

#include "app/banner.h"
#include "app/dev_fee.h"
#include "common/log_capture.h"

namespace brenlow {
namespace {

// Splits at each line feed and drops it, so "a\n\n" gives "a" and "". Text after the last line
// feed is not returned but fails the check below.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "banner must end with a line end";
  return out;
}

TEST(Banner, PlainText) {
  CliOptions o;
  o.mining_address = "quarn:abc";
  o.quarn_address = "grpc://127.0.0.1:7110";
  o.cuda_disable = true;
  const auto lines = lines_of(format_banner(o, false));
  ASSERT_EQ(lines.size(), 25u);
  const std::size_t lengths[] = {40, 40, 40, 41, 45, 74, 74, 73, 71, 70, 65, 41, 42, 44, 52, 55};
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(lines[i].size(), lengths[i]) << i;
    // Also catches bytes of multi-byte characters: they are negative where char is signed and
    // above 0x7f where it is not.
    for (char c : lines[i]) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << i;
  }
  EXPECT_EQ(lines[16], "");
  // Sizes count bytes, not columns. The dash checked next takes three bytes in UTF-8, so 240 bytes
  // are room for 80 of them.
  EXPECT_EQ(lines[17].size(), 240u);
  EXPECT_EQ(lines[17].substr(0, 3), "\xe2\x80\x94");
  EXPECT_EQ(lines[18].substr(0, 23), "  Brenlow-Miner v3.0.0 ");
  EXPECT_EQ(lines[18].size(), 23u + 16u);
  EXPECT_EQ(lines[19], separator_line());
  EXPECT_EQ(lines[20], "  Address: quarn:abc");
  EXPECT_EQ(lines[21], "  Pool: grpc://127.0.0.1:7110");
  EXPECT_EQ(lines[22], "  Dev Fee: 1%");
  EXPECT_EQ(lines[23], "  CUDA: [OFF]  OpenCL: [ON]");
  EXPECT_EQ(lines[24], separator_line());
}

TEST(Banner, ColouredParts) {
  CliOptions o;
  o.mining_address = "quarn:abc";
  o.opencl_amd_disable = true;
  const auto lines = lines_of(format_banner(o, true));
  ASSERT_EQ(lines.size(), 25u);
  EXPECT_EQ(lines[0].substr(0, 5), "\x1b[37m");
  EXPECT_EQ(lines[16], "");
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the line is left open.
  EXPECT_EQ(lines[18].rfind("  \x1b[1;97mBrenlow-Miner\x1b[0m \x1b[36mv3.0.0\x1b[0m \x1b[90m", 0), 0u);
  EXPECT_EQ(lines[20], "  \x1b[90mAddress:\x1b[0m \x1b[97mquarn:abc\x1b[0m");
  EXPECT_EQ(lines[22], "  \x1b[90mDev Fee:\x1b[0m \x1b[33m1%\x1b[0m");
  EXPECT_EQ(lines[23], "  \x1b[90mCUDA:\x1b[0m \x1b[32m[ON]\x1b[0m  \x1b[90mOpenCL:\x1b[0m \x1b[31m[OFF]\x1b[0m");
}

// The returned function holds a pointer to this object, so the clock must stay in place while a
// DevFee uses it. Changes to t show at the next call.
struct FakeClock {
  DevFee::Clock::time_point t{std::chrono::hours(1000)};
  DevFee::Now fn() {
    return [this] { return t; };
  }
};

TEST(DevFee, CycleOfUserAndDeveloperSpans) {
  using std::chrono::seconds;
  FakeClock clock;
  DevFee fee("quarn:user", clock.fn());
  EXPECT_EQ(kDevFeeAddress.size(), 67u);
  EXPECT_EQ(kDevFeeAddress.substr(0, 6), "quarn:");

  struct Step {
    int at;  // seconds since the start of the schedule
    bool dev;
    int wait;
    std::size_t switches;  // "Address switch" records so far: one per developer part
  };
  // Times are absolute from the construction; a new cycle begins at the first look at or
  // after 3600 s, so later boundaries move with it.
  const Step steps[] = {
      {0, false, 3564, 0}, {100, false, 3464, 0}, {3563, false, 1, 0}, {3564, true, 36, 1},
      {3590, true, 10, 1}, {3599, true, 1, 1}, {3600, false, 3564, 1},  // new cycle starts at 3600
      {3600 + 3564, true, 36, 2}, {3600 + 3700, false, 3564, 2},  // late look: new cycle at 7300
  };
  const auto& log = testing::LogCapture::instance();
  const std::size_t mark = log.mark();
  for (const auto& s : steps) {
    clock.t = DevFee::Clock::time_point(std::chrono::hours(1000)) + seconds(s.at);
    auto c = fee.current_address();
    EXPECT_EQ(c.address, s.dev ? std::string(kDevFeeAddress) : "quarn:user") << s.at;
    EXPECT_EQ(c.wait, seconds(s.wait)) << s.at;
    EXPECT_EQ(fee.in_dev(), s.dev) << s.at;
    EXPECT_EQ(testing::count_in(log.since(mark), "brenlow_miner::dev_fee: Address switch\n"), s.switches)
        << s.at;
  }
}

TEST(DevFee, ClockGoingBackCountsAsNoTime) {
  FakeClock clock;
  DevFee fee("quarn:user", clock.fn());
  clock.t -= std::chrono::seconds(5);
  auto c = fee.current_address();
  EXPECT_EQ(c.address, "quarn:user");
  // The wait stays at 3564 s; counting the five seconds backwards would give 3569.
  EXPECT_EQ(c.wait, std::chrono::seconds(3564));
}

}  // namespace
}  // namespace brenlow
