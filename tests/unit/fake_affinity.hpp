// An affinity call of a test's own, for ParallelismSources::get_affinity:
// the processors of fake_mask, or a failure. Function pointers cannot
// capture, so a case sets these before it counts.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace ctl::test {

inline std::vector<int> fake_mask;
inline bool fake_affinity_fails = false;

inline int fake_affinity(pid_t, std::size_t size, cpu_set_t* set) {
  if (fake_affinity_fails) return -1;
  CPU_ZERO_S(size, set);
  for (const int cpu : fake_mask) CPU_SET_S(cpu, size, set);
  return 0;
}

}  // namespace ctl::test
