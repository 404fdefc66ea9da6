#include <sys/wait.h>

#include <cstring>
#include <string>

#include "bus_errors/bus_error_text.hpp"

namespace ctl {

// The C library names the signals: their numbers differ between
// architectures (SIGBUS is 7 on x86 and ARM, 10 on mips).
std::string exit_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig);
    const char* abbreviation = sig >= 1 && sig <= 31 ? ::sigabbrev_np(sig) : nullptr;
    if (abbreviation != nullptr) text += std::string(" (SIG") + abbreviation + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
}

}  // namespace ctl
