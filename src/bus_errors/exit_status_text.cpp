#include <sys/wait.h>

#include <csignal>
#include <string>

#include "bus_errors/bus_error_text.hpp"

namespace ctl::bus_errors {
namespace {

// Named by the platform's own constants: the numbers differ between
// architectures (SIGBUS is 7 on x86 and ARM, 10 on mips). Each name is held
// in its entry rather than pointed to, since a static PIE relocates every
// pointer of a table at start-up.
struct SignalName {
  int number;
  char name[8];
};
constexpr SignalName kSignalNames[] = {
    {SIGHUP, "HUP"},       {SIGINT, "INT"},     {SIGQUIT, "QUIT"},     {SIGILL, "ILL"},
    {SIGTRAP, "TRAP"},     {SIGABRT, "ABRT"},   {SIGBUS, "BUS"},       {SIGFPE, "FPE"},
    {SIGKILL, "KILL"},     {SIGUSR1, "USR1"},   {SIGSEGV, "SEGV"},     {SIGUSR2, "USR2"},
    {SIGPIPE, "PIPE"},     {SIGALRM, "ALRM"},   {SIGTERM, "TERM"},     {SIGCHLD, "CHLD"},
    {SIGCONT, "CONT"},     {SIGSTOP, "STOP"},   {SIGTSTP, "TSTP"},     {SIGTTIN, "TTIN"},
    {SIGTTOU, "TTOU"},     {SIGURG, "URG"},     {SIGXCPU, "XCPU"},     {SIGXFSZ, "XFSZ"},
    {SIGPROF, "PROF"},     {SIGWINCH, "WINCH"}, {SIGVTALRM, "VTALRM"}, {SIGIO, "IO"},
    {SIGPWR, "PWR"},       {SIGSYS, "SYS"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "STKFLT"},
#endif
#ifdef SIGEMT
    {SIGEMT, "EMT"},
#endif
};

const char* signal_name(int sig) {
  for (const SignalName& entry : kSignalNames) {
    if (entry.number == sig) return entry.name;
  }
  return nullptr;
}

}  // namespace

std::string exit_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig);
    const char* name = sig >= 1 && sig <= 31 ? signal_name(sig) : nullptr;
    if (name != nullptr) text += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
}

}  // namespace ctl::bus_errors
