#include "runtime/parallelism.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ctl::runtime {
namespace {

// Room for any path open() takes (PATH_MAX); a longer one could not be opened.
constexpr std::size_t kPathRoom = 4096;
// A cgroup quota file holds one short line: "max 100000", "-1", "150000".
constexpr std::size_t kQuotaFileRoom = 128;
// Where a process's group list stops being read.
constexpr std::size_t kGroupListLimit = 65536;

// The parts joined into path as a C string; false when they do not fit.
bool join_path(char (&path)[kPathRoom], std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) {
    if (part.size() >= kPathRoom - size) return false;
    if (part.empty()) continue;  // its data() may be null, which memcpy may not take
    std::memcpy(path + size, part.data(), part.size());
    size += part.size();
  }
  path[size] = '\0';
  return true;
}

// Reads the start of a file into buffer, without iostreams or allocation.
std::optional<std::string_view> read_start(const char* path, std::span<char> buffer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t size = 0;
  while (size < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string_view(buffer.data(), size);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// cgroup v2: "cpu.max" holds "max PERIOD" or "QUOTA PERIOD"; the tightest
// limit on the way from our group up to the root applies.
std::size_t cgroup_v2_limit(std::string_view root, std::string_view group) {
  std::size_t limit = SIZE_MAX;
  char path[kPathRoom];
  char text[kQuotaFileRoom];
  for (;;) {
    if (join_path(path, {root, group, "/cpu.max"})) {
      if (const auto line = read_start(path, text)) {
        const auto space = line->find(' ');
        if (space != std::string_view::npos) {
          const auto quota = parse_u64(line->substr(0, space));
          const auto period = parse_u64(line->substr(space + 1));
          if (quota && period) limit = std::min(limit, quota_cpus(*quota, *period));
        }
      }
    }
    if (group.empty() || group == "/") break;
    const auto slash = group.rfind('/');
    group = group.substr(0, slash == std::string_view::npos ? 0 : slash);
  }
  return limit;
}

// cgroup v1: cpu.cfs_quota_us of -1 means no limit.
std::size_t cgroup_v1_limit(std::string_view root, std::string_view group) {
  char path[kPathRoom];
  char quota_text[kQuotaFileRoom];
  char period_text[kQuotaFileRoom];
  if (!join_path(path, {root, "/cpu", group, "/cpu.cfs_quota_us"})) return SIZE_MAX;
  const auto quota_file = read_start(path, quota_text);
  if (!join_path(path, {root, "/cpu", group, "/cpu.cfs_period_us"})) return SIZE_MAX;
  const auto period_file = read_start(path, period_text);
  if (!quota_file || !period_file) return SIZE_MAX;
  const auto quota = parse_u64(*quota_file);
  const auto period = parse_u64(*period_file);
  if (!quota || !period) return SIZE_MAX;
  return quota_cpus(*quota, *period);
}

std::size_t cgroup_limit(const ParallelismSources& sources) {
  std::string list(kQuotaFileRoom * 8, '\0');
  const int fd = ::open(sources.group_list, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SIZE_MAX;
  std::size_t size = 0;
  for (;;) {
    if (size == list.size()) {
      if (size > kGroupListLimit) break;
      list.resize(size * 2);
    }
    const ssize_t n = ::read(fd, list.data() + size, list.size() - size);
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::size_t limit = SIZE_MAX;
  std::string_view rest(list.data(), size);
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // "ID:CONTROLLERS:PATH"
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (path == "/") path = {};
    if (line.substr(0, first) == "0" && controllers.empty()) {
      limit = std::min(limit, cgroup_v2_limit(sources.cgroup_root, path));
    } else if (names_cpu_controller(controllers)) {
      limit = std::min(limit, cgroup_v1_limit(sources.cgroup_root, path));
    }
  }
  return limit;
}

std::size_t affinity_cpus(const ParallelismSources& sources) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const auto get_affinity = sources.get_affinity ? sources.get_affinity : &::sched_getaffinity;
  if (get_affinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

std::size_t online_cpus() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 0;
}

}  // namespace

bool names_cpu_controller(std::string_view controllers) {
  while (!controllers.empty()) {
    const auto comma = controllers.find(',');
    if (controllers.substr(0, comma) == "cpu") return true;
    if (comma == std::string_view::npos) break;
    controllers.remove_prefix(comma + 1);
  }
  return false;
}

std::size_t quota_cpus(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return SIZE_MAX;
  // Rounded up without overflow; a count that size_t cannot hold (32 bits)
  // is no limit rather than whatever its low bits say.
  const std::uint64_t cpus = std::max<std::uint64_t>(1, quota / period + (quota % period != 0));
  return cpus >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(cpus);
}

std::size_t available_parallelism(const ParallelismSources& sources) {
  std::size_t cpus = affinity_cpus(sources);
  if (cpus == 0) cpus = sources.online_cpus ? sources.online_cpus() : online_cpus();
  return std::max<std::size_t>(1, std::min(cpus, cgroup_limit(sources)));
}

std::size_t available_parallelism() { return available_parallelism(ParallelismSources{}); }

}  // namespace ctl::runtime
