#include <cstdint>
#include <string>

#include "bus_errors/bus_error_text.hpp"
#include "common/result.hpp"
#include "dbus/address_parser.hpp"
#include "dbus/hex.hpp"

namespace ctl {
namespace {

// Bytes that read well unescaped keep their form; everything else is written
// as "%" and two lower-case hex digits, which every address parser accepts.
std::string escaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (dbus::is_optionally_escaped(c)) {
      out += c;
      continue;
    }
    out += '%';
    dbus::append_hex_byte(out, static_cast<std::uint8_t>(c));
  }
  return out;
}

std::string unix_key_text(dbus::UnixKey key) {
  switch (key) {
    case dbus::UnixKey::Abstract:
      return "abstract=";
    case dbus::UnixKey::Dir:
      return "dir=";
    case dbus::UnixKey::Tmpdir:
      return "tmpdir=";
    case dbus::UnixKey::Path:
      break;
  }
  return "path=";
}

std::string tcp_text(const dbus::Address& address) {
  std::string out = "host=" + escaped(address.host) + ",port=" + std::to_string(address.port);
  if (address.family) {
    out += address.family == dbus::TcpFamily::Ipv4 ? ",family=ipv4" : ",family=ipv6";
  }
  return out;
}

}  // namespace

std::string address_failure_text(const AddressFailure& failure) {
  using namespace address_fault;
  return std::visit(
      overloaded{
          [](AddressFault fault) -> std::string {
            switch (fault) {
              case AddressFault::Malformed:
                return "Invalid address. See " + std::string(kAddressReference);
              case AddressFault::IncompleteEscape: return "incomplete percent-encoded sequence";
              case AddressFault::InvalidEscapeDigit:
                return "invalid hexadecimal character in percent-encoded sequence";
              case AddressFault::UnixKeyCount: return "unix: address is invalid";
              case AddressFault::UnixexecWithoutPath: return "unixexec address is missing `path`";
              case AddressFault::BindUnsupported: return "`bind` isn't yet supported";
              case AddressFault::TcpWithoutHost: return "tcp address is missing `host`";
              case AddressFault::TcpWithoutPort: return "tcp address is missing `port`";
              case AddressFault::InvalidPort: return "invalid tcp `port`";
              case AddressFault::NonceTcpWithoutNoncefile:
                return "nonce-tcp address is missing `noncefile`";
              case AddressFault::InvalidCharacter: return "Invalid character in address";
            }
            return {};
          },
          [](const UnsupportedTransport& e) { return "unsupported transport '" + e.name + "'"; },
          [](const InvalidFamily& e) { return "invalid tcp address `family`: " + e.family; },
      },
      failure);
}

// Keys in a fixed order, so that one address always reads the same.
std::string address_text(const dbus::Address& address) {
  std::string out;
  switch (address.transport) {
    case dbus::Transport::Unix:
      out = "unix:" + unix_key_text(address.unix_key) + escaped(address.unix_value);
      break;
    case dbus::Transport::Tcp:
      out = "tcp:" + tcp_text(address);
      break;
    case dbus::Transport::NonceTcp:
      out = "nonce-tcp:noncefile=" + escaped(address.noncefile) + "," + tcp_text(address);
      break;
    case dbus::Transport::Unixexec:
      out = "unixexec:path=" + escaped(address.path);
      if (address.argv0) out += ",argv0=" + escaped(*address.argv0);
      for (std::size_t i = 0; i < address.args.size(); ++i) {
        out += ",argv" + std::to_string(i + 1) + "=" + escaped(address.args[i]);
      }
      break;
    case dbus::Transport::Ibus:
      out = "ibus:";
      break;
  }
  if (address.guid) out += ",guid=" + *address.guid;
  return out;
}

}  // namespace ctl
