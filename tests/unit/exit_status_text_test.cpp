#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "bus_errors/bus_error_text.hpp"

namespace ctl::bus_errors {
namespace {

// The platform's numbers: mips numbers SIGBUS, SIGUSR1 and SIGSYS differently.
TEST(ExitStatusText, ExitCodesSignalsAndCores) {
  const auto number = [](int sig) { return std::to_string(sig); };
  const struct {
    int wait_status;
    std::string text;
  } cases[] = {
      {3 << 8, "exit status: 3"},
      {SIGHUP, "signal: 1 (SIGHUP)"},  // the lowest number there is
      {SIGKILL, "signal: " + number(SIGKILL) + " (SIGKILL)"},
      {SIGSEGV | 0x80, "signal: " + number(SIGSEGV) + " (SIGSEGV) (core dumped)"},
      {SIGBUS, "signal: " + number(SIGBUS) + " (SIGBUS)"},
      {SIGUSR1, "signal: " + number(SIGUSR1) + " (SIGUSR1)"},
      {SIGSYS, "signal: " + number(SIGSYS) + " (SIGSYS)"},
      {SIGIO, "signal: " + number(SIGIO) + " (SIGIO)"},  // not its other name, SIGPOLL
      // A real-time signal has no name of its own.
      {SIGRTMIN + 6, "signal: " + number(SIGRTMIN + 6)},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.wait_status), c.text) << c.text;
}

}  // namespace
}  // namespace ctl::bus_errors
