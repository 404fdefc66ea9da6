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

// A name as an address spells it, and what it stands for. The name is held
// in place, not pointed to: a table of pointers would cost a relocation each
// at every start of the (position-independent) program.
template <class E>
class AddressName {
 public:
  template <std::size_t N>
  consteval AddressName(const char (&text)[N], E value) : size_(N - 1), value_(value) {
    static_assert(N - 1 <= kCapacity, "a longer name than any address has");
    for (std::size_t i = 0; i + 1 < N; ++i) text_[i] = text[i];
  }
  constexpr std::string_view name() const { return {text_, size_}; }
  constexpr E value() const { return value_; }

 private:
  static constexpr std::size_t kCapacity = 14;
  char text_[kCapacity] = {};
  std::uint8_t size_;
  E value_;
};

template <class E, std::size_t N>
constexpr std::optional<E> named(const AddressName<E> (&table)[N], std::string_view name) {
  for (const AddressName<E>& row : table) {
    if (row.name() == name) return row.value();
  }
  return std::nullopt;
}

template <class E, std::size_t N>
constexpr std::string_view name_of(const AddressName<E> (&table)[N], E value) {
  for (const AddressName<E>& row : table) {
    if (row.value() == value) return row.name();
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

// The other keys, by the transports that read them. Arrays rather than
// string_views, for the same reason as above.
namespace address_key {
inline constexpr char kGuid[] = "guid";  // any transport
inline constexpr char kPath[] = "path";  // unixexec: the program
inline constexpr char kArgv0[] = "argv0";
inline constexpr char kArgv[] = "argv";  // with 1, 2, ...: the arguments
inline constexpr char kHost[] = "host";  // tcp and nonce-tcp
inline constexpr char kPort[] = "port";
inline constexpr char kFamily[] = "family";
inline constexpr char kBind[] = "bind";
inline constexpr char kNoncefile[] = "noncefile";  // nonce-tcp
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

  // unixexec: the program, its argument 0 when given, then argv1, argv2, ...
  // up to the first number missing
  std::string path;
  std::optional<std::string> argv0;
  std::vector<std::string> args;

  // The guid key as written in the address, when present (already checked).
  std::optional<std::string> guid;

  bool operator==(const Address&) const = default;
};

}  // namespace ctl::dbus
