/*
 * Feeds made-up masks, quotas and group lists to the processor count and compares the results;
 * only the last test asks the real host. Two tables check the helpers on their own: the quota
 * division and the match of a controller name. The other tests write a group list and limit files
 * into a FakeMachine, then pass their paths and a fake affinity call to available_parallelism
 * through ParallelismSources. The fake mask, its failure flag and the online count are globals
 * that outlive a test, so they are set before each call with such sources, mostly by count_on.
 */
#include "runtime/parallelism.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_affinity.hpp"

namespace ctl::runtime {
namespace {

TEST(QuotaCpus, RoundsUpAndSaturatesWhereSizeTEnds) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  // What a count is where size_t cannot hold it: no limit.
  const auto at_most_size = [](std::uint64_t n) {
    // The comparison comes before the cast: with a 32-bit size_t, casting 4294967296 first would
    // give 0.
    return n >= SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(n);
  };
  // A count is at least 1, so a quota of 0 gives 1, and a period of 0 means no limit. 150000 /
  // 100000 is 1.5 and rounds up to 2. For kMax / 2 the expected value is 2^63; adding period - 1
  // to the quota before dividing would wrap to 0.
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
  // A name must match a whole item between commas. "cpuset" and "cpuacct" start with cpu and
  // "name=cpu" ends with it, so neither a prefix nor a substring search would pass.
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

// A /proc/self/cgroup and a cgroup mount of a test's own, in a temporary folder.
class FakeMachine {
 public:
  FakeMachine() {
    // mkdtemp replaces the X's in place and returns a pointer into the same buffer, so it needs a
    // writable string that lives until root_ has its copy.
    std::string pattern = (std::filesystem::temp_directory_path() / "ctl-cgroup-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  ~FakeMachine() { std::filesystem::remove_all(root_); }
  // The destructor removes the folder, so a copy going out of scope would delete it under the
  // original.
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  // Creates missing parent folders and replaces a file that exists, which lets a test rewrite its
  // group list. The temporary stream is closed at the end of its statement, so the text is on file
  // before anything reads it.
  void write(const std::string& path, const std::string& text) const {
    const auto file = root_ / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
  std::string group_list() const { return (root_ / "cgroup").string(); }
  // Limit files count only below this folder, so tests prefix their paths with "sys/".
  std::string cgroup_root() const { return (root_ / "sys").string(); }

 private:
  std::filesystem::path root_;
};

// The processors online a case gives; function pointers cannot capture.
std::size_t g_online_cpus;

// The count with an affinity mask of the first `affinity` processors, or
// with a failing affinity call when that is 0.
std::size_t count_on(const FakeMachine& machine, std::size_t affinity, std::size_t online = 64) {
  test::fake_mask.clear();
  for (std::size_t cpu = 0; cpu < affinity; ++cpu) test::fake_mask.push_back(static_cast<int>(cpu));
  test::fake_affinity_fails = affinity == 0;
  g_online_cpus = online;
  // Named strings keep the paths alive through the call; c_str() on the returned temporary would
  // dangle after its statement.
  const std::string group_list = machine.group_list();
  const std::string cgroup_root = machine.cgroup_root();
  ParallelismSources sources;
  sources.group_list = group_list.c_str();
  sources.cgroup_root = cgroup_root;
  sources.get_affinity = &test::fake_affinity;
  sources.online_cpus = [] { return g_online_cpus; };
  return available_parallelism(sources);
}

TEST(AvailableParallelism, AffinityLoweredToTheTightestQuotaOnTheWayToTheRoot) {
  // Each expected count is the smaller of 8 and the tightest limit found. In the "parent tighter"
  // case, b has no limit, a gives 300000 / 100000 = 3 and the root has none, so the result is 3. A
  // limit that is missing, incomplete or does not parse leaves 8. Under v1 the limit takes two
  // files, quota and period, below the "cpu" folder.
  const struct {
    const char* name;
    std::optional<std::string> group_list;  // none: the file is missing
    std::map<std::string, std::string> files;  // under the cgroup mount
    std::size_t cpus;  // with 8 processors in the mask
  } cases[] = {
      {"no group list", std::nullopt, {}, 8},
      {"v2 quota rounded up", "0::/app.slice/ctl.scope\n",
       {{"app.slice/ctl.scope/cpu.max", "250000 100000\n"}}, 3},
      {"v2 without a limit", "0::/app\n", {{"app/cpu.max", "max 100000\n"}}, 8},
      {"v2 above the mask", "0::/app\n", {{"app/cpu.max", "2000000 100000\n"}}, 8},
      {"v2 root group", "0::/\n", {{"cpu.max", "200000 100000\n"}}, 2},
      {"v2 parent tighter than child", "0::/a/b\n",
       {{"a/b/cpu.max", "max 100000\n"}, {"a/cpu.max", "300000 100000\n"}, {"cpu.max", "max 100000\n"}}, 3},
      {"v2 child tighter than parent", "0::/a/b\n",
       {{"a/b/cpu.max", "100000 100000\n"}, {"a/cpu.max", "300000 100000\n"}}, 1},
      {"v2 root of the walk counts too", "0::/a/b\n", {{"cpu.max", "500000 100000\n"}}, 5},
      {"v2 quota that does not parse", "0::/a\n", {{"a/cpu.max", "lots 100000\n"}}, 8},
      {"v2 period that does not parse", "0::/a\n", {{"a/cpu.max", "200000 often\n"}}, 8},
      {"v2 one number only", "0::/a\n", {{"a/cpu.max", "200000\n"}}, 8},
      {"v2 period 0", "0::/a\n", {{"a/cpu.max", "200000 0\n"}}, 8},
      {"v2 quota too large for 64 bits", "0::/a\n", {{"a/cpu.max", "99999999999999999999 100000\n"}}, 8},
      {"v2 group without a leading slash: up to the root all the same", "0::app\n",
       {{"cpu.max", "200000 100000\n"}}, 2},
      {"v2 line with a nonzero id", "1::/a\n", {{"a/cpu.max", "200000 100000\n"}}, 8},
      {"v1 cpu controller", "4:cpu,cpuacct:/grp\n",
       {{"cpu/grp/cpu.cfs_quota_us", "150000\n"}, {"cpu/grp/cpu.cfs_period_us", "100000\n"}}, 2},
      {"v1 controllers in another order", "4:cpuacct,cpu:/grp\n",
       {{"cpu/grp/cpu.cfs_quota_us", "400000\n"}, {"cpu/grp/cpu.cfs_period_us", "100000\n"}}, 4},
      {"v1 root group", "4:cpu:/\n",
       {{"cpu/cpu.cfs_quota_us", "100000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}}, 1},
      {"v1 files of one byte, without a line feed", "4:cpu:/grp\n",
       {{"cpu/grp/cpu.cfs_quota_us", "3"}, {"cpu/grp/cpu.cfs_period_us", "1"}}, 3},
      {"v1 without a limit", "4:cpu:/grp\n",
       {{"cpu/grp/cpu.cfs_quota_us", "-1\n"}, {"cpu/grp/cpu.cfs_period_us", "100000\n"}}, 8},
      {"v1 without a period file", "4:cpu:/grp\n", {{"cpu/grp/cpu.cfs_quota_us", "100000\n"}}, 8},
      {"v1 without a quota file", "4:cpu:/grp\n", {{"cpu/grp/cpu.cfs_period_us", "100000\n"}}, 8},
      {"v1 period that does not parse", "4:cpu:/grp\n",
       {{"cpu/grp/cpu.cfs_quota_us", "100000\n"}, {"cpu/grp/cpu.cfs_period_us", "x\n"}}, 8},
      {"v1 cpuacct alone is not the cpu controller", "3:cpuacct:/grp\n",
       {{"cpu/grp/cpu.cfs_quota_us", "100000\n"}, {"cpu/grp/cpu.cfs_period_us", "100000\n"}}, 8},
      {"v1 and v2 together: the tighter", "4:cpu:/grp\n0::/app\n",
       {{"cpu/grp/cpu.cfs_quota_us", "600000\n"},
        {"cpu/grp/cpu.cfs_period_us", "100000\n"},
        {"app/cpu.max", "300000 100000\n"}},
       3},
      {"lines without two colons are skipped", "garbage\n0:/app\n0::/app",
       {{"app/cpu.max", "300000 100000"}}, 3},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's limit files from lowering the next one's count.
    FakeMachine machine;
    if (c.group_list) machine.write("cgroup", *c.group_list);
    for (const auto& [path, text] : c.files) machine.write("sys/" + path, text);
    EXPECT_EQ(count_on(machine, 8), c.cpus) << c.name;
  }
}

TEST(AvailableParallelism, ReadsAGroupListLongerThanItsFirstBuffer) {
  // Some hosts list dozens of named v1 hierarchies before the one that counts.
  std::string list;
  // The line that matters comes after more than 70000 bytes, so a list cut short would give 8
  // instead of 2.
  for (int i = 0; list.size() < 70000; ++i) {
    list += std::to_string(i + 100) + ":name=systemd-hierarchy-" + std::to_string(i) + ":/user.slice/session\n";
  }
  list += "0::/app\n";
  FakeMachine machine;
  machine.write("cgroup", list);
  machine.write("sys/app/cpu.max", "200000 100000\n");
  EXPECT_EQ(count_on(machine, 8), 2u);
}

TEST(AvailableParallelism, KeepsTheLastByteOfAGroupListThatComesInAReadOfItsOwn) {
  // 1025 bytes: the read after the list's first kibibyte returns one byte,
  // the last of the path.
  const std::string last_line = "0::/app";
  // 1017 x's, a line feed and the 7 bytes of the last line make 1025. The x line has no colons and
  // is skipped. Losing the last byte would leave the group /ap, which has no limit file, and the
  // count would be 8.
  const std::string list = std::string(1025 - last_line.size() - 1, 'x') + "\n" + last_line;
  FakeMachine machine;
  machine.write("cgroup", list);
  machine.write("sys/app/cpu.max", "300000 100000\n");
  EXPECT_EQ(count_on(machine, 8), 3u);
}

TEST(AvailableParallelism, PassesOverAGroupWhosePathIsTooLongToOpen) {
  // The group's own file cannot be named; the root's limit still counts.
  // The group's file is PATH_MAX bytes exactly (no room for its NUL), then
  // the group alone takes PATH_MAX bytes less one.
  FakeMachine machine;
  machine.write("sys/cpu.max", "200000 100000\n");
  const std::size_t path_max = PATH_MAX;
  // What surrounds the group in the file's full path. A group of path_max - overhead bytes
  // therefore brings the whole path to PATH_MAX.
  const std::size_t overhead = machine.cgroup_root().size() + std::string("/cpu.max").size();
  for (const std::size_t group : {path_max - overhead, path_max - 1}) {
    // The leading slash is part of the group's length, hence group - 1 x's. Each round replaces
    // the list of the one before.
    machine.write("cgroup", "0::/" + std::string(group - 1, 'x') + "\n");
    EXPECT_EQ(count_on(machine, 8), 2u) << "a group of " << group << " bytes";
  }
}

TEST(AvailableParallelism, ReadsFilesOpenedAsDescriptorZero) {
  // Started with its standard input closed, the process gets descriptor 0
  // for the first file it opens.
  FakeMachine machine;
  machine.write("cgroup", "0::/app\n");
  machine.write("sys/app/cpu.max", "300000 100000\n");
  // The duplicate keeps the real standard input so it can be put back. It is checked before
  // descriptor 0 is closed, as a failed assertion leaves the test at once.
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  // With 0 free, the next open gets it, since the lowest unused number is handed out. Code that
  // took 0 for a failed open would report 8. The result is checked only once standard input is
  // back.
  const std::size_t cpus = count_on(machine, 8);
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_EQ(cpus, 3u);
}

TEST(AvailableParallelism, WithoutAnAffinityMaskTheOnlineProcessorsThenOne) {
  FakeMachine machine;
  EXPECT_EQ(count_on(machine, 0, 6), 6u);
  // With no mask and no processors reported online, the count still does not drop to 0.
  EXPECT_EQ(count_on(machine, 0, 0), 1u);
  machine.write("cgroup", "0::/app\n");
  machine.write("sys/app/cpu.max", "200000 100000\n");
  // A quota lowers the online count just as it lowers a mask: the smaller of 6 and 2.
  EXPECT_EQ(count_on(machine, 0, 6), 2u);
  // The mask, when there is one, wins over the online count.
  EXPECT_EQ(count_on(machine, 1, 6), 1u);
}

TEST(AvailableParallelism, CountsTheProcessorsOfTheAffinityMask) {
  // The mask lists processor numbers, and the count is how many there are, not the highest: {0, 2,
  // 5, 63} gives 4.
  const struct {
    const char* name;
    std::vector<int> mask;
    bool fails;
    std::size_t cpus;  // with 6 processors online
  } cases[] = {
      {"one processor, the first", {0}, false, 1},
      {"one processor, not the first", {3}, false, 1},
      {"two processors", {0, 1}, false, 2},
      {"scattered processors", {0, 2, 5, 63}, false, 4},
      {"a processor past the first word", {1000}, false, 1},
      {"the call fails: the online processors", {0}, true, 6},
  };
  FakeMachine machine;  // no group list: no quota
  const std::string group_list = machine.group_list();
  const std::string cgroup_root = machine.cgroup_root();
  for (const auto& c : cases) {
    // Set directly because count_on builds only masks that run from 0 without gaps, and makes the
    // call fail only with an empty one. The last case fails with a processor in the mask, which
    // must not be counted.
    test::fake_mask = c.mask;
    test::fake_affinity_fails = c.fails;
    g_online_cpus = 6;
    ParallelismSources sources;
    sources.group_list = group_list.c_str();
    sources.cgroup_root = cgroup_root;
    sources.get_affinity = &test::fake_affinity;
    sources.online_cpus = [] { return g_online_cpus; };
    EXPECT_EQ(available_parallelism(sources), c.cpus) << c.name;
  }
}

TEST(AvailableParallelism, TheMachinesOwnCountIsAtLeastOne) {
  // The host's real count is unknown here, so only the lower bound can be checked.
  EXPECT_GE(available_parallelism(), 1u);
}

}  // namespace
}  // namespace ctl::runtime
