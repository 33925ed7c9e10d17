#pragma once
// What the miner needs to know about the machine: how many CPUs it may use and the
// brand text of the first CPU. The parsers take file contents through a reader so they
// can be checked against made-up control-group trees.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brenlow {

// Returns a file's contents, or nullopt when it cannot be read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
std::optional<std::string> read_whole_file(const std::string& path);

// The CPU limit that the control-group quota of this process sets: quota divided by
// period, rounded up, the smallest along the group's path (cgroup v2 cpu.max, else
// cgroup v1 cpu.cfs_quota_us / cpu.cfs_period_us). nullopt when no quota is set.
std::optional<std::uint64_t> cgroup_cpu_limit(const FileReader& read);

// The quota limit when there is one, never above the CPUs of the affinity mask; else the
// mask's count; else the online CPUs; at least 1, at most 65535.
std::uint16_t combine_cpu_count(std::optional<std::uint64_t> quota_limit,
                                std::optional<std::uint64_t> affinity_cpus, std::uint64_t online_cpus);

// The number of logical CPUs this process may run on.
std::uint16_t usable_cpu_count();

// The "model name" of the first processor listed in /proc/cpuinfo text: "" when the
// first processor has none, nullopt when no processor is listed.
std::optional<std::string> parse_cpu_brand(std::string_view cpuinfo);
std::optional<std::string> cpu_brand();

}  // namespace brenlow
