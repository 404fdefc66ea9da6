#include <gtest/gtest.h>

#include "bus_errors/bus_error_text.hpp"

namespace ctl {
namespace {

TEST(ExitStatusText, ExitCodesSignalsAndCores) {
  const struct {
    int wait_status;
    const char* text;
  } cases[] = {
      {3 << 8, "exit status: 3"},
      {9, "signal: 9 (SIGKILL)"},
      {11 | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
      {31, "signal: 31 (SIGSYS)"},
      {40, "signal: 40"},  // a real-time signal has no name of its own
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.wait_status), c.text);
}

}  // namespace
}  // namespace ctl
