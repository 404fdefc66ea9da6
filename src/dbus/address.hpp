// A parsed D-Bus server address: one transport and its keys, values unescaped.
// The names an address spells are here, once, for the parser and for the
// text that shows an address back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ctl::dbus {

// A name as an address spells it, and what it stands for.
template <class E>
struct AddressName {
  std::string_view name;
  E value;
};

template <class E, std::size_t N>
constexpr std::optional<E> named(const AddressName<E> (&table)[N], std::string_view name) {
  for (const AddressName<E>& row : table) {
    if (row.name == name) return row.value;
  }
  return std::nullopt;
}

template <class E, std::size_t N>
constexpr std::string_view name_of(const AddressName<E> (&table)[N], E value) {
  for (const AddressName<E>& row : table) {
    if (row.value == value) return row.name;
  }
  return {};
}

enum class Transport { Unix, Unixexec, Tcp, NonceTcp, Ibus };

// The transports we know, by the name before the colon.
inline constexpr AddressName<Transport> kTransports[] = {
    {"unix", Transport::Unix},
    {"unixexec", Transport::Unixexec},
    {"tcp", Transport::Tcp},
    {"nonce-tcp", Transport::NonceTcp},
    {"ibus", Transport::Ibus},
};

// The one key that places a unix socket.
enum class UnixKey { Path, Abstract, Dir, Tmpdir };

inline constexpr AddressName<UnixKey> kUnixKeys[] = {
    {"path", UnixKey::Path},
    {"abstract", UnixKey::Abstract},
    {"dir", UnixKey::Dir},
    {"tmpdir", UnixKey::Tmpdir},
};

enum class TcpFamily { Ipv4, Ipv6 };

// The values of the tcp key `family`.
inline constexpr AddressName<TcpFamily> kTcpFamilies[] = {
    {"ipv4", TcpFamily::Ipv4},
    {"ipv6", TcpFamily::Ipv6},
};

// The other keys, by the transports that read them.
namespace address_key {
inline constexpr std::string_view kGuid = "guid";  // any transport
inline constexpr std::string_view kPath = "path";  // unixexec: the program
inline constexpr std::string_view kArgv0 = "argv0";
inline constexpr std::string_view kArgv = "argv";  // with 1, 2, ...: the arguments
inline constexpr std::string_view kHost = "host";  // tcp and nonce-tcp
inline constexpr std::string_view kPort = "port";
inline constexpr std::string_view kFamily = "family";
inline constexpr std::string_view kBind = "bind";
inline constexpr std::string_view kNoncefile = "noncefile";  // nonce-tcp
}  // namespace address_key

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
};

}  // namespace ctl::dbus
