// How many processors this process may really use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ctl {

// The processors in the affinity mask, lowered to any control-group CPU
// quota (rounded up), and never below one.
std::size_t available_parallelism();

// The processors a control-group quota of CPU time per period allows,
// rounded up, at least one; no limit (SIZE_MAX) for a period of 0.
std::size_t quota_cpus(std::uint64_t quota, std::uint64_t period);

// Whether a cgroup v1 controller list ("cpu,cpuacct") names the "cpu"
// controller itself: "cpuacct" and "cpuset" have hierarchies of their own.
bool names_cpu_controller(std::string_view controllers);

}  // namespace ctl
