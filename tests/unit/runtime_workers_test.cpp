// How many worker threads the run time starts (one per processor it may use),
// and that shutdown ends them.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "fake_affinity.hpp"
#include "runtime/parallelism.hpp"
#include "runtime/runtime.hpp"

namespace ctl::runtime {
namespace {

[[noreturn]] void no_fault_expected(const RuntimeFault&) {
  std::abort();
}

// The online count of a case; function pointers cannot capture.
std::size_t g_workers_online_cpus;

// Whether `count` jobs posted to the context all run at the same time, each
// waiting for the others: only as many workers as that can finish them.
bool run_together(Runtime& rt, std::size_t count) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t arrived = 0;
  std::size_t finished = 0;
  bool all_met = true;
  for (std::size_t i = 0; i < count; ++i) {
    asio::post(rt.io(), [&] {
      std::unique_lock lock(mutex);
      ++arrived;
      changed.notify_all();
      // A bound against a hang only: the others arrive at once when they can.
      if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == count; })) {
        all_met = false;
      }
      ++finished;
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return finished == count; });
  return all_met;
}

TEST(RuntimeWorkers, OnePerProcessorOfTheAffinityMaskOrOnline) {
  const struct {
    const char* name;
    std::vector<int> mask;
    bool fails;
    std::size_t online;
    std::size_t workers;
  } cases[] = {
      {"a mask of one processor", {0}, false, 2, 1},
      {"a mask of one processor that is not the first", {1}, false, 4, 1},
      {"a mask of two processors", {0, 1}, false, 4, 2},
      {"a mask of five processors", {0, 1, 2, 6, 7}, false, 8, 5},
      {"no mask: the online processors", {}, true, 3, 3},
      {"no mask and no online count: one", {}, true, 0, 1},
  };
  for (const auto& c : cases) {
    test::fake_mask = c.mask;
    test::fake_affinity_fails = c.fails;
    g_workers_online_cpus = c.online;
    ParallelismSources sources;
    sources.group_list = "/nonexistent/ctl-test/cgroup";  // no quota
    sources.get_affinity = &test::fake_affinity;
    sources.online_cpus = [] { return g_workers_online_cpus; };
    auto created = Runtime::create(&no_fault_expected, sources);
    ASSERT_TRUE(created.ok()) << c.name;
    Runtime& rt = **created;
    EXPECT_EQ(rt.workers(), c.workers) << c.name;
    EXPECT_TRUE(run_together(rt, c.workers)) << c.name;
    rt.shutdown();
    EXPECT_EQ(rt.workers(), 0u) << c.name;
  }
}

TEST(RuntimeShutdown, EndsTheWorkersWithAWaitStillPending) {
  // Shutdown gives up what is still pending rather than waiting for it.
  auto created = Runtime::create(&no_fault_expected);
  ASSERT_TRUE(created);
  Runtime& rt = **created;
  bool waited = false;
  asio::steady_timer timer(rt.io(), std::chrono::hours(1));
  timer.async_wait([&waited](const asio::error_code&) { waited = true; });
  rt.shutdown();
  EXPECT_EQ(rt.workers(), 0u);
  EXPECT_FALSE(waited);
}

}  // namespace
}  // namespace ctl::runtime
