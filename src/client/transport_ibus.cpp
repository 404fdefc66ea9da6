// ibus: the address is whatever `ibus address` prints.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dbus/address_parser.hpp"
#include "client/transport.hpp"
#include "dbus/utf8.hpp"

extern char** environ;

namespace ctl::client {
namespace {

BusError ibus_error(IbusFailure failure) { return bus_error::IbusAddress{std::move(failure)}; }

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

common::Result<dbus::Address, BusError> resolve_ibus() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) < 0) {
    return common::fail(ibus_error(ibus_fault::NotStarted{errno}));
  }
  common::UniqueFd read_end(pipe_fds[0]);
  common::UniqueFd write_end(pipe_fds[1]);

  char program[] = "ibus";
  char verb[] = "address";
  char* argv[] = {program, verb, nullptr};
  // Without the action, the command would print on our standard output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int rc = posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  pid_t pid;
  if (rc == 0) rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (rc != 0) {
    return common::fail(ibus_error(ibus_fault::NotStarted{rc}));
  }

  // A failed read or wait leaves the output or the command's end unknown:
  // that is the failure, not whatever the part read so far would parse to.
  std::string output;
  int read_error = 0;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
  }
  read_end.reset();  // a command still writing ends on a broken pipe
  int status = 0;
  int wait_error = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    wait_error = errno;
    break;
  }
  if (read_error != 0 || wait_error != 0) {
    return common::fail(ibus_error(ibus_fault::NotStarted{read_error ? read_error : wait_error}));
  }
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    return common::fail(ibus_error(ibus_fault::Failed{status}));
  }
  if (auto valid = dbus::check_utf8(output); !valid) {
    return common::fail(ibus_error(ibus_fault::OutputNotUtf8{valid.error()}));
  }
  auto address = dbus::parse_address(trim(output));
  if (!address) return common::fail(widen(std::move(address).error()));
  return std::move(*address);
}

}  // namespace ctl::client
