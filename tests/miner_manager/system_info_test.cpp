/*
 * Checks how CPU limits and the CPU brand are derived from Linux text files. The cgroup tests pass
 * an in-memory file reader, so their results don't depend on the machine; the brand tests pass the
 * text directly. Only usable_cpu_count is run against the real system.
 */
#include "miner/system_info.h"

#include <gtest/gtest.h>

#include <map>

namespace brenlow {
namespace {

// The reader owns its copy of the map, so it may outlive the argument. A path not in the map
// yields nullopt, as for a file that can't be read.
FileReader files(std::map<std::string, std::string> contents) {
  return [contents = std::move(contents)](const std::string& path) -> std::optional<std::string> {
    const auto it = contents.find(path);
    if (it == contents.end()) return std::nullopt;
    return it->second;
  };
}

const char* kV2Mountinfo =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// The fourth field is the mount's root within the hierarchy and the fifth is the mount point. The
// cpu hierarchy is mounted from /docker/abc, not from /.
const char* kV1Mountinfo =
    "32 23 0:29 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
    "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "34 32 0:31 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n";

TEST(SystemInfoTest, CgroupV2QuotaIsTheSmallestAlongThePathRoundedUp) {
  // 250000 / 100000 is 2.5 CPUs, rounded up to 3. The parent's quota wins over the 8 CPUs of the
  // root, and "max" in the group itself sets no limit.
  EXPECT_EQ(cgroup_cpu_limit(files({{"/proc/self/cgroup", "0::/a/b\n"},
                                    {"/proc/self/mountinfo", kV2Mountinfo},
                                    {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
                                    {"/sys/fs/cgroup/a/cpu.max", "250000 100000\n"},
                                    {"/sys/fs/cgroup/cpu.max", "800000 100000\n"}})),
            3u);
  // Half a CPU still counts as one.
  EXPECT_EQ(cgroup_cpu_limit(files({{"/proc/self/cgroup", "0::/\n"},
                                    {"/proc/self/mountinfo", kV2Mountinfo},
                                    {"/sys/fs/cgroup/cpu.max", "50000 100000\n"}})),
            1u);
  EXPECT_EQ(cgroup_cpu_limit(files({{"/proc/self/cgroup", "0::/a\n"},
                                    {"/proc/self/mountinfo", kV2Mountinfo},
                                    {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}})),
            std::nullopt);
}

TEST(SystemInfoTest, CgroupV1QuotaHonoursTheMountRoot) {
  // The cpu group's path equals the mount root, so its files lie directly in the mount point, not
  // in a docker/abc directory below it. The other lines are there to be passed over.
  const std::string groups = "4:memory:/docker/abc\n3:cpuset:/\n2:cpu,cpuacct:/docker/abc\n0::/\n";
  EXPECT_EQ(cgroup_cpu_limit(files({{"/proc/self/cgroup", groups},
                                    {"/proc/self/mountinfo", kV1Mountinfo},
                                    {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "400000\n"},
                                    {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}})),
            4u);
  // A quota of -1 means unlimited in cgroup v1.
  EXPECT_EQ(cgroup_cpu_limit(files({{"/proc/self/cgroup", groups},
                                    {"/proc/self/mountinfo", kV1Mountinfo},
                                    {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
                                    {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}})),
            std::nullopt);
  EXPECT_EQ(cgroup_cpu_limit(files({})), std::nullopt);
}

TEST(SystemInfoTest, CpuCountCombinesQuotaMaskAndOnlineCpus) {
  EXPECT_EQ(combine_cpu_count(3, 16, 32), 3);
  EXPECT_EQ(combine_cpu_count(64, 16, 32), 16);  // a quota never raises the mask's count
  EXPECT_EQ(combine_cpu_count(std::nullopt, 16, 32), 16);
  EXPECT_EQ(combine_cpu_count(std::nullopt, std::nullopt, 32), 32);
  // The count never drops below 1, even when no CPUs are reported online.
  EXPECT_EQ(combine_cpu_count(std::nullopt, std::nullopt, 0), 1);
  // Large counts are capped at 65535, the largest 16-bit unsigned value.
  EXPECT_EQ(combine_cpu_count(std::nullopt, 100000, 100000), 65535);
  // The real count varies by machine, so only the lower bound can be checked.
  EXPECT_GE(usable_cpu_count(), 1);
}

TEST(SystemInfoTest, CpuBrandIsTheFirstProcessorsModelName) {
  // The spaces after the name are trimmed, and the second processor's name is ignored.
  EXPECT_EQ(parse_cpu_brand("processor\t: 0\nvendor_id\t: X\nmodel name\t: Example CPU 3000  \n\n"
                            "processor\t: 1\nmodel name\t: Other\n"),
            "Example CPU 3000");
  // A first processor without a model name gives an empty string rather than the next one's name;
  // text with no processor at all gives nullopt.
  EXPECT_EQ(parse_cpu_brand("processor\t: 0\nvendor_id\t: X\n\nprocessor\t: 1\nmodel name\t: Other\n"), "");
  EXPECT_EQ(parse_cpu_brand(""), std::nullopt);
}

}  // namespace
}  // namespace brenlow
