#include "runtime/parallelism.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ctl {
namespace {

// Small whole-file read without iostreams; cgroup files are a line or two.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > 65536) break;
  }
  ::close(fd);
  return text;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// cgroup v2: "cpu.max" holds "max PERIOD" or "QUOTA PERIOD"; the tightest
// limit on the way from our group up to the root applies.
std::size_t cgroup_v2_limit(std::string group) {
  std::size_t limit = SIZE_MAX;
  for (;;) {
    if (auto text = read_small_file("/sys/fs/cgroup" + group + "/cpu.max")) {
      std::string_view line(*text);
      const auto space = line.find(' ');
      if (space != std::string_view::npos) {
        auto quota = parse_u64(line.substr(0, space));
        auto period = parse_u64(line.substr(space + 1));
        if (quota && period) limit = std::min(limit, quota_cpus(*quota, *period));
      }
    }
    if (group.empty() || group == "/") break;
    const auto slash = group.rfind('/');
    group.resize(slash == std::string::npos ? 0 : slash);
  }
  return limit;
}

// cgroup v1: cpu.cfs_quota_us of -1 means no limit.
std::size_t cgroup_v1_limit(const std::string& group) {
  const std::string base = "/sys/fs/cgroup/cpu" + group;
  auto quota_text = read_small_file(base + "/cpu.cfs_quota_us");
  auto period_text = read_small_file(base + "/cpu.cfs_period_us");
  if (!quota_text || !period_text) return SIZE_MAX;
  auto quota = parse_u64(*quota_text);
  auto period = parse_u64(*period_text);
  if (!quota || !period) return SIZE_MAX;
  return quota_cpus(*quota, *period);
}

std::size_t cgroup_limit() {
  auto text = read_small_file("/proc/self/cgroup");
  if (!text) return SIZE_MAX;
  std::size_t limit = SIZE_MAX;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // "ID:CONTROLLERS:PATH"
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string path(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      limit = std::min(limit, cgroup_v2_limit(path == "/" ? std::string() : path));
    } else if (controllers.find("cpu") != std::string_view::npos &&
               controllers.find("cpuset") == std::string_view::npos) {
      limit = std::min(limit, cgroup_v1_limit(path == "/" ? std::string() : path));
    }
  }
  return limit;
}

}  // namespace

std::size_t quota_cpus(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return SIZE_MAX;
  // Rounded up without overflow; a count that size_t cannot hold (32 bits)
  // is no limit rather than whatever its low bits say.
  const std::uint64_t cpus = std::max<std::uint64_t>(1, quota / period + (quota % period != 0));
  return cpus >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(cpus);
}

std::size_t available_parallelism() {
  std::size_t cpus = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  } else {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpus = online > 0 ? static_cast<std::size_t>(online) : 1;
  }
  return std::max<std::size_t>(1, std::min(cpus, cgroup_limit()));
}

}  // namespace ctl
