// What the run time hands to its fault handler when a job on one of its
// threads throws: the exception's text, or none for what is no std::exception.
// The handler ends the process, so each case runs in a death test's child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"

namespace ctl::runtime {
namespace {

[[noreturn]] void report_fault(const RuntimeFault& fault) {
  const auto* thrown = std::get_if<fault::ThreadException>(&fault);
  std::fprintf(stderr, "fault: %s: %s\n", thrown ? "thread exception" : "cannot stop",
               thrown && thrown->what ? thrown->what->c_str() : "(no text)");
  std::fflush(stderr);
  ::_exit(101);
}

void throw_on_the_pool(void (*thrower)()) {
  auto created = Runtime::create(&report_fault);
  if (!created) ::_exit(2);
  (*created)->spawn_blocking(thrower);
  // The handler ends the process; reaching the end of the wait is the fault.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ::_exit(3);
}

TEST(RuntimeFaultDeathTest, AJobThatThrowsReachesTheHandlerWithItsText) {
  // Forked, not started anew: an emulated test program cannot exec itself.
  // Nothing else runs yet, so the fork copies no other thread.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(throw_on_the_pool([] { throw std::runtime_error("disk on fire"); }),
              ::testing::ExitedWithCode(101), "^fault: thread exception: disk on fire\n$");
  EXPECT_EXIT(throw_on_the_pool([] { throw 42; }), ::testing::ExitedWithCode(101),
              "^fault: thread exception: \\(no text\\)\n$");
}

}  // namespace
}  // namespace ctl::runtime
