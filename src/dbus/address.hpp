// A parsed D-Bus server address: one transport and its keys, values unescaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ctl::dbus {

enum class Transport { Unix, Unixexec, Tcp, NonceTcp, Ibus };

// The one key that places a unix socket.
enum class UnixKey { Path, Abstract, Dir, Tmpdir };

enum class TcpFamily { Ipv4, Ipv6 };

struct Address {
  Transport transport = Transport::Unix;

  // unix
  UnixKey unix_key = UnixKey::Path;
  std::string unix_value;

  // tcp and nonce-tcp
  std::string host;
  std::uint16_t port = 0;
  std::optional<TcpFamily> family;
  std::string noncefile;  // nonce-tcp only

  // unixexec: the program, its argument 0 when given, then argv1, argv2, ... in order
  std::string path;
  std::optional<std::string> argv0;
  std::vector<std::string> args;

  // The guid key as written in the address, when present (already checked).
  std::optional<std::string> guid;

  bool operator==(const Address&) const = default;
};

}  // namespace ctl::dbus
