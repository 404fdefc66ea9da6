// ibus: the address is whatever `ibus address` prints.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "bus_errors/bus_error_text.hpp"
#include "dbus/address_parser.hpp"
#include "dbus/io/transport.hpp"
#include "dbus/io/transports.hpp"
#include "dbus/utf8.hpp"

extern char** environ;

namespace ctl::dbus {
namespace {

// Indexed by signal number, so the order matters; slot 0 is a filler because no signal has that
// number.
constexpr std::array<const char*, 32> kSignalNames = {
    nullptr,    "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT",
    "SIGBUS",   "SIGFPE",  "SIGKILL",   "SIGUSR1", "SIGSEGV",   "SIGUSR2", "SIGPIPE",
    "SIGALRM",  "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",
    "SIGTTIN",  "SIGTTOU", "SIGURG",    "SIGXCPU", "SIGXFSZ",   "SIGVTALRM", "SIGPROF",
    "SIGWINCH", "SIGIO",   "SIGPWR",    "SIGSYS"};

BusError address_error(std::string message) { return bus_error::BadAddress{std::move(message)}; }

// Returns a view into text, which must outlive it. For "unix:path=/x\n", first is 0 and last is
// 11, giving the 12 characters before the newline.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Blank input has to leave here, since substr would throw on a start of npos.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

// Takes the raw status from waitpid, not an exit code. Death by signal 15 gives "signal: 15
// (SIGTERM)"; a plain exit with 3 gives "exit status: 3".
std::string exit_status_text(int wait_status) {
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    std::string text = "signal: " + std::to_string(sig);
    // Keeps the index inside the table; higher numbers, such as real-time signals, are shown
    // without a name.
    if (sig >= 1 && sig <= 31) text += std::string(" (") + kSignalNames[sig] + ")";
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
}

// Runs `ibus address` with its standard output on a pipe, collects the output until end of file,
// reaps the child, and parses the text only if the child succeeded and the text is UTF-8. Each
// failure becomes a BadAddress with its own wording. It blocks until ibus closes its output and
// exits.
Result<Address, BusError> resolve_ibus() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) {
    return fail(address_error("Failed to execute ibus command: " +
                              io_failure_text(IoFailure::system(errno))));
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  char program[] = "ibus";
  char verb[] = "address";
  char* argv[] = {program, verb, nullptr};
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end must go before reading: while it stays open, the read loop would
  // never see end of file.
  write_end.reset();
  if (rc != 0) {
    // posix_spawnp returns the error number itself, so rc is used here and not errno.
    return fail(address_error("Failed to execute ibus command: " +
                              io_failure_text(IoFailure::system(rc))));
  }

  std::string output;
  char chunk[4096];
  // Draining the pipe comes before waitpid, because a child blocked on a full pipe would never
  // exit.
  for (;;) {
    const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    return fail(address_error("ibus terminated with code: " + exit_status_text(status)));
  }
  if (auto bad = check_utf8(output)) {
    return fail(address_error("Unable to parse ibus output as UTF-8: " + utf8_error_text(*bad)));
  }
  return parse_address(trim(output));
}

// An ibus address must already have been turned into a concrete one, as resolve_ibus is not called
// from here.
Result<Stream, BusError> connect_transport(const Address& address) {
  switch (address.transport) {
    case Transport::Unix: return connect_unix(address);
    case Transport::Unixexec: return connect_unixexec(address);
    case Transport::Tcp: return connect_tcp(address);
    case Transport::NonceTcp: return connect_nonce_tcp(address);
    case Transport::Ibus: break;
  }
  // `ibus address` printed another ibus address: there is still no socket.
  return fail(BusError(bus_error::SocketConnect{
      address, IoFailure::client("ibus named no address to connect to")}));
}

}  // namespace ctl::dbus
