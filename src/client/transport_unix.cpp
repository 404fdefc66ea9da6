// unix: and unixexec: streams.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "client/transport.hpp"
#include "client/transport_connectors.hpp"

extern char** environ;

namespace ctl::client {
common::Result<Stream, BusError> connect_unix(const dbus::Address& address) {
  if (address.unix_key == dbus::UnixKey::Dir || address.unix_key == dbus::UnixKey::Tmpdir) {
    // These name where a server would create its socket; there is nothing to
    // connect to.
    return common::fail(connect_error(address, io_fault::ListenOnlyAddress{}));
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  const std::string& name = address.unix_value;
  const bool abstract = address.unix_key == dbus::UnixKey::Abstract;
  // An abstract name is marked by a zero byte at the start of sun_path. The zeroed structure
  // already holds it, so the name is copied in behind it.
  const std::size_t offset = abstract ? 1 : 0;
  // Either form needs one byte beyond the name: the leading zero or the terminating one. With the
  // 108-byte sun_path of Linux, the longest name is 107 bytes in both.
  if (name.size() + offset + (abstract ? 0 : 1) > sizeof sa.sun_path) {
    return common::fail(connect_error(address, io_fault::System{ENAMETOOLONG}));
  }
  std::memcpy(sa.sun_path + offset, name.data(), name.size());
  // The length must be exact, because every byte it covers belongs to an abstract name. With a
  // 2-byte family field, abstract "bus" gives 2 + 1 + 3 = 6, and the path "/tmp/bus" gives 2 + 8 +
  // 1 = 11.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));

  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return common::fail(connect_error(address, io_fault::System{errno}));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), length);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return common::fail(connect_error(address, io_fault::System{errno}));
  return Stream{std::move(fd), true};
}

common::Result<Stream, BusError> connect_unixexec(const dbus::Address& address) {
  int pair[2];
  // Both ends are close-on-exec, so the program keeps only the copies made on 0 and 1. If it
  // inherited our end, it would not see the stream end when we close.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
    return common::fail(connect_error(address, io_fault::System{errno}));
  }
  common::UniqueFd ours(pair[0]);
  common::UniqueFd theirs(pair[1]);

  std::vector<std::string> args;
  args.push_back(address.argv0 ? *address.argv0 : address.path);
  args.insert(args.end(), address.args.begin(), address.args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must not grow or change until the spawn
  // is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The program talks to us on its standard input and output; without those
  // actions it would talk on ours.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int rc = posix_spawn_file_actions_adddup2(&actions, theirs.get(), 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, theirs.get(), 1);
  pid_t pid;
  // The spawn functions return the error number instead of setting errno, so rc itself is
  // reported. argv0 changes only the name the program sees; path chooses what runs.
  if (rc == 0) rc = ::posix_spawnp(&pid, address.path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return common::fail(connect_error(address, io_fault::System{rc}));
  return Stream{std::move(ours), true};
}

}  // namespace ctl::client
