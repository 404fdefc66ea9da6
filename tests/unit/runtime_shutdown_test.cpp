// Shutdown gives up what is still pending rather than waiting for it.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>

#include "runtime/runtime.hpp"

namespace ctl {
namespace {

[[noreturn]] void no_fault_expected(const RuntimeFault&) {
  std::abort();
}

TEST(RuntimeShutdown, EndsTheWorkersWithAWaitStillPending) {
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
}  // namespace ctl
