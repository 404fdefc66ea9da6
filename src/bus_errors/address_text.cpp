#include <cstdint>
#include <string>

#include "bus_errors/bus_error_text.hpp"

namespace ctl {
namespace {

// Bytes that read well unescaped keep their form; everything else is written
// as "%" and two lower-case hex digits, which every address parser accepts.
std::string escaped(std::string_view value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : value) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-' || c == '_' || c == '/' || c == '.' || c == '*' || c == '\\';
    if (plain) {
      out += c;
      continue;
    }
    const auto b = static_cast<std::uint8_t>(c);
    out += '%';
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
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
