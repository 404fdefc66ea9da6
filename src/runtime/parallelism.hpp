// How many processors this process may really use.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ctl::runtime {

// The processors in the affinity mask, lowered to any control-group CPU
// quota (rounded up), and never below one.
std::size_t available_parallelism();

// Where the count comes from. The defaults are the machine's own; a test
// passes a tree of its own files and its own processor counts.
struct ParallelismSources {
  // The process's group list ("ID:CONTROLLERS:PATH" lines); a C string,
  // which open() takes as it is.
  const char* group_list = "/proc/self/cgroup";
  // Where the cgroup hierarchies are mounted.
  std::string_view cgroup_root = "/sys/fs/cgroup";
  // The call that gives the affinity mask, in the shape of sched_getaffinity
  // (0 with the mask filled in, or -1); null for the real one.
  int (*get_affinity)(pid_t pid, std::size_t size, cpu_set_t* set) = nullptr;
  // The processors online, or 0 when unknown: the count when the mask
  // cannot be had.
  std::size_t (*online_cpus)() = nullptr;
};
std::size_t available_parallelism(const ParallelismSources& sources);

// The processors a control-group quota of CPU time per period allows,
// rounded up, at least one; no limit (SIZE_MAX) for a period of 0.
std::size_t quota_cpus(std::uint64_t quota, std::uint64_t period);

// Whether a cgroup v1 controller list ("cpu,cpuacct") names the "cpu"
// controller itself: "cpuacct" and "cpuset" have hierarchies of their own.
bool names_cpu_controller(std::string_view controllers);

}  // namespace ctl::runtime
