#include "runtime/parallelism.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace ctl {
namespace {

TEST(QuotaCpus, RoundsUpAndSaturatesWhereSizeTEnds) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  // What a count is where size_t cannot hold it: no limit.
  const auto at_most_size = [](std::uint64_t n) {
    return n >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(n);
  };
  const struct {
    std::uint64_t quota, period;
    std::size_t cpus;
  } cases[] = {
      {150000, 100000, 2},
      {100000, 100000, 1},
      {0, 100000, 1},
      {5, 0, SIZE_MAX},
      // 2^32 processors: not 0 (then 1) on a 32-bit host.
      {4294967296000, 1000, at_most_size(4294967296)},
      {4294967297000, 1000, at_most_size(4294967297)},
      // Rounding up must not overflow the quota.
      {kMax, 2, at_most_size(kMax / 2 + 1)},
      {kMax, 1, SIZE_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quota_cpus(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
  }
}

TEST(NamesCpuController, OnlyTheCpuControllerItself) {
  const struct {
    const char* controllers;
    bool cpu;
  } cases[] = {
      {"cpu", true},     {"cpu,cpuacct", true}, {"cpuacct,cpu", true}, {"cpuacct", false},
      {"cpuset", false}, {"", false},           {"name=cpu", false},   {"memory,cpux", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_cpu_controller(c.controllers), c.cpu) << c.controllers;
  }
}

}  // namespace
}  // namespace ctl
