/*
 * Works out how many CPUs the process may use and reads the first processor's brand from /proc
 * text. For the count, /proc/self/cgroup names the process's groups, mountinfo tells where their
 * hierarchies are mounted, and the quota files are read from the group's directory up to the mount
 * point. The smallest quota is then combined with the affinity mask and the online count. The
 * parsing helpers return views into the text they are given, so that text has to outlive them.
 * Unreadable or malformed input mostly counts as "no limit" rather than as an error.
 */
#include "miner/system_info.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace brenlow {

namespace {

// Empty pieces are kept: "a,,b" gives three and "" gives one empty piece, so the result always has
// an element 0. Callers rely on this to index fields by position.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // The last search cannot fail, since b already found a character that is not blank.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The whole trimmed text must be a number: "", "12x", "-1" and values beyond 64 bits all give
// nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Same rules as parse_u64, but a minus sign is accepted, which the v1 quota file needs for its -1.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  s = trim(s);
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// mountinfo escapes blanks and a few other bytes as \ooo.
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound ensures three characters follow the backslash. "\040" becomes 0*64 + 4*8 + 0 = 32,
    // a blank; a cut-off or non-octal sequence is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const auto oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct Mount {
  std::string root;         // the path inside the hierarchy that is mounted
  std::string mount_point;  // where it is mounted
};

// The first mount of `fstype` whose super options satisfy `want` (cgroup v1: the "cpu"
// controller among them; cgroup2: anything).
template <typename Pred>
std::optional<Mount> find_mount(std::string_view mountinfo, std::string_view fstype, Pred want) {
  for (auto line : split(mountinfo, '\n')) {
    // The number of optional fields before " - " varies, so each side is split and indexed on its
    // own: root and mount point are left[3] and left[4], type and super options right[0] and
    // right[2].
    const auto sep = line.find(" - ");
    if (sep == std::string_view::npos) continue;
    const auto left = split(line.substr(0, sep), ' ');
    const auto right = split(line.substr(sep + 3), ' ');
    if (left.size() < 5 || right.size() < 3) continue;
    if (right[0] != fstype) continue;
    if (!want(right[2])) continue;
    return Mount{unescape_mount_path(left[3]), unescape_mount_path(left[4])};
  }
  return std::nullopt;
}

bool has_item(std::string_view list, std::string_view item) {
  for (auto x : split(list, ',')) {
    if (x == item) return true;
  }
  return false;
}

// Directories from mount_point/relative up to mount_point itself.
std::vector<std::string> dirs_up(const std::string& mount_point, std::string_view relative) {
  std::vector<std::string> parts;
  for (auto p : split(relative, '/')) {
    if (!p.empty()) parts.emplace_back(p);
  }
  std::vector<std::string> out;
  // Runs n from parts.size() down to 0, deepest directory first: "/a/b" under "/m" gives "/m/a/b",
  // "/m/a", "/m". A relative path of "/" or "" gives just the mount point.
  for (std::size_t n = parts.size() + 1; n-- > 0;) {
    std::string dir = mount_point;
    for (std::size_t i = 0; i < n; ++i) {
      dir += '/';
      dir += parts[i];
    }
    out.push_back(std::move(dir));
  }
  return out;
}

// Rounds up by the remainder, which cannot overflow as adding period - 1 first could:
// 150000/100000 gives 2, and 50000/100000 gives 1. A zero period yields no limit instead of a
// division by zero.
std::optional<std::uint64_t> limit_of(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return std::nullopt;
  return std::max<std::uint64_t>(1, quota / period + (quota % period != 0 ? 1 : 0));
}

void take_min(std::optional<std::uint64_t>& best, std::optional<std::uint64_t> v) {
  if (v && (!best || *v < *best)) best = v;
}

// The path of the group relative to the mount's root; nullopt when the group lies
// outside what is mounted (then its files cannot be reached).
std::optional<std::string_view> relative_to(std::string_view group_path, std::string_view mount_root) {
  if (mount_root == "/" || mount_root.empty()) return group_path;
  if (group_path.substr(0, mount_root.size()) != mount_root) return std::nullopt;
  const auto rest = group_path.substr(mount_root.size());
  // A match must end at a path separator: with root "/a", group "/ab" leaves "b" and is rejected,
  // while "/a" itself leaves "" and means the mount point.
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

std::optional<std::uint64_t> v2_limit(const FileReader& read, std::string_view mountinfo,
                                      std::string_view group_path) {
  const auto mount = find_mount(mountinfo, "cgroup2", [](std::string_view) { return true; });
  if (!mount) return std::nullopt;
  const auto rel = relative_to(group_path, mount->root);
  if (!rel) return std::nullopt;
  std::optional<std::uint64_t> best;
  // A parent's quota also binds its children, so each level is read and the smallest limit wins; a
  // level without a readable file is skipped.
  for (const auto& dir : dirs_up(mount->mount_point, *rel)) {
    const auto text = read(dir + "/cpu.max");
    if (!text) continue;
    const auto fields = split(trim(*text), ' ');
    // "max 100000" means no quota at this level; "150000 100000" goes on to limit_of.
    if (fields.size() != 2 || fields[0] == "max") continue;
    const auto quota = parse_u64(fields[0]);
    const auto period = parse_u64(fields[1]);
    if (quota && period) take_min(best, limit_of(*quota, *period));
  }
  return best;
}

std::optional<std::uint64_t> v1_limit(const FileReader& read, std::string_view mountinfo,
                                      std::string_view group_path) {
  // Compares whole list items, so a hierarchy with only "cpuacct" is not taken for the "cpu" one.
  const auto mount =
      find_mount(mountinfo, "cgroup", [](std::string_view opts) { return has_item(opts, "cpu"); });
  if (!mount) return std::nullopt;
  const auto rel = relative_to(group_path, mount->root);
  if (!rel) return std::nullopt;
  std::optional<std::uint64_t> best;
  for (const auto& dir : dirs_up(mount->mount_point, *rel)) {
    const auto quota_text = read(dir + "/cpu.cfs_quota_us");
    const auto period_text = read(dir + "/cpu.cfs_period_us");
    if (!quota_text || !period_text) continue;
    const auto quota = parse_i64(*quota_text);  // -1: no quota at this level
    const auto period = parse_u64(*period_text);
    // The sign is tested before the cast, which would turn -1 into a huge quota.
    if (quota && *quota > 0 && period) take_min(best, limit_of(static_cast<std::uint64_t>(*quota), *period));
  }
  return best;
}

}  // namespace

std::optional<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // Copies to the end of the stream without asking for a size, because /proc files report 0.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::optional<std::uint64_t> cgroup_cpu_limit(const FileReader& read) {
  const auto groups = read("/proc/self/cgroup");
  if (!groups) return std::nullopt;
  // Without mountinfo the empty text matches no mount, so the result is nullopt.
  const auto mountinfo = read("/proc/self/mountinfo").value_or("");
  std::optional<std::string_view> v2_path;
  std::optional<std::string_view> v1_path;
  for (auto line : split(*groups, '\n')) {
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    // Only the first two colons separate fields; later ones belong to the path.
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto id = line.substr(0, first);
    const auto controllers = line.substr(first + 1, second - first - 1);
    const auto path = line.substr(second + 1);
    // The v2 entry looks like "0::/path"; v1 entries name their controllers, as in
    // "4:cpu,cpuacct:/path".
    if (id == "0" && controllers.empty()) {
      v2_path = path;
    } else if (has_item(controllers, "cpu")) {
      v1_path = path;
    }
  }
  // On a host with both hierarchies the cpu controller may sit in v1, so a v2 group without a
  // limit falls through to it.
  if (v2_path) {
    if (auto limit = v2_limit(read, mountinfo, *v2_path)) return limit;
  }
  if (v1_path) return v1_limit(read, mountinfo, *v1_path);
  return std::nullopt;
}

std::uint16_t combine_cpu_count(std::optional<std::uint64_t> quota_limit,
                                std::optional<std::uint64_t> affinity_cpus, std::uint64_t online_cpus) {
  std::uint64_t n = 0;
  if (quota_limit) {
    n = affinity_cpus ? std::min(*quota_limit, *affinity_cpus) : *quota_limit;
  } else if (affinity_cpus) {
    n = *affinity_cpus;
  } else {
    n = online_cpus;
  }
  // Clamped before narrowing, as 65536 would otherwise wrap to 0.
  return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(n, 1, 65535));
}

namespace {
std::optional<std::uint64_t> affinity_cpu_count() {
  // The kernel rejects a set smaller than its own mask with EINVAL, so the size doubles from 1024
  // up to 1048576 CPUs.
  for (int ncpus = 1024; ncpus <= (1 << 20); ncpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpus);
    if (set == nullptr) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(ncpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int count = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      if (count <= 0) return std::nullopt;
      return static_cast<std::uint64_t>(count);
    }
    // Saved before CPU_FREE, which may change errno.
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return std::nullopt;  // EINVAL: the mask is larger than our set
  }
  return std::nullopt;
}
}  // namespace

std::uint16_t usable_cpu_count() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return combine_cpu_count(cgroup_cpu_limit(read_whole_file), affinity_cpu_count(),
                           online > 0 ? static_cast<std::uint64_t>(online) : 1);
}

std::optional<std::string> parse_cpu_brand(std::string_view cpuinfo) {
  bool in_first = false;
  for (auto line : split(cpuinfo, '\n')) {
    const auto colon = line.find(':');
    const auto key = trim(line.substr(0, colon));
    if (key == "processor") {
      if (in_first) return std::string();  // the first block ended without a model name
      in_first = true;
      continue;
    }
    // The colon test matters: npos + 1 wraps to 0 and would return the whole line as the name.
    if (in_first && key == "model name" && colon != std::string_view::npos) {
      return std::string(trim(line.substr(colon + 1)));
    }
  }
  if (in_first) return std::string();
  return std::nullopt;
}

std::optional<std::string> cpu_brand() {
  const auto text = read_whole_file("/proc/cpuinfo");
  if (!text) return std::nullopt;
  return parse_cpu_brand(*text);
}

}  // namespace brenlow
