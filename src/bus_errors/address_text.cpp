/*
 * Turns parsed D-Bus addresses, and the failures of parsing them, into text for people to read.
 * The two entry points are independent: one maps a failure to its message, the other rebuilds the
 * address string from its fields. The rebuilding writes the transport name and a colon, then
 * comma-separated key=value pairs chosen by transport, with the guid last. Free-form values are
 * percent-escaped before they are joined.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "bus_errors/bus_error_text.hpp"
#include "common/result.hpp"
#include "dbus/address_parser.hpp"
#include "dbus/hex.hpp"

namespace ctl::bus_errors {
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
    // The cast keeps a byte above 0x7F from arriving as a negative number where char is signed:
    // 0xE9 is passed on as 233, not -23.
    dbus::append_hex_byte(out, static_cast<std::uint8_t>(c));
  }
  return out;
}

// Writes the value exactly as given, so callers escape free-form text first; a raw comma in it
// would read as the start of the next pair.
void append_pair(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += value;
}

// Shared by tcp and nonce-tcp. It adds no comma in front, so a caller that has already written a
// pair must add one.
void append_tcp(std::string& out, const dbus::Address& address) {
  namespace key = dbus::address_key;
  append_pair(out, key::kHost, escaped(address.host));
  out += ',';
  append_pair(out, key::kPort, std::to_string(address.port));
  if (address.family) {
    out += ',';
    append_pair(out, key::kFamily, dbus::name_of(dbus::kTcpFamilies, *address.family));
  }
}

}  // namespace

std::string address_failure_text(const dbus::AddressFailure& failure) {
  using namespace dbus::address_fault;
  // std::visit needs the same return type from every handler, which is why the plain literals are
  // wrapped in std::string.
  return std::visit(
      common::overloaded{
          [](const Malformed&) { return "Invalid address. See " + std::string(kAddressReference); },
          [](const IncompleteEscape&) {
            return std::string("incomplete percent-encoded sequence");
          },
          [](const InvalidEscapeDigit&) {
            return std::string("invalid hexadecimal character in percent-encoded sequence");
          },
          [](const UnixKeyCount&) { return std::string("unix: address is invalid"); },
          [](const UnixexecWithoutPath&) {
            return std::string("unixexec address is missing `path`");
          },
          [](const BindUnsupported&) { return std::string("`bind` isn't yet supported"); },
          [](const TcpWithoutHost&) { return std::string("tcp address is missing `host`"); },
          [](const TcpWithoutPort&) { return std::string("tcp address is missing `port`"); },
          [](const InvalidPort&) { return std::string("invalid tcp `port`"); },
          [](const NonceTcpWithoutNoncefile&) {
            return std::string("nonce-tcp address is missing `noncefile`");
          },
          [](const InvalidCharacter&) { return std::string("Invalid character in address"); },
          [](const UnsupportedTransport& e) { return "unsupported transport '" + e.name + "'"; },
          [](const InvalidFamily& e) { return "invalid tcp address `family`: " + e.family; },
      },
      failure);
}

// Keys in a fixed order, so that one address always reads the same.
std::string address_text(const dbus::Address& address) {
  namespace key = dbus::address_key;
  std::string out(dbus::name_of(dbus::kTransports, address.transport));
  out += ':';
  switch (address.transport) {
    case dbus::Transport::Unix:
      append_pair(out, dbus::name_of(dbus::kUnixKeys, address.unix_key),
                  escaped(address.unix_value));
      break;
    case dbus::Transport::Tcp:
      append_tcp(out, address);
      break;
    case dbus::Transport::NonceTcp:
      append_pair(out, key::kNoncefile, escaped(address.noncefile));
      out += ',';
      append_tcp(out, address);
      break;
    case dbus::Transport::Unixexec:
      append_pair(out, key::kPath, escaped(address.path));
      if (address.argv0) {
        out += ',';
        append_pair(out, key::kArgv0, escaped(*address.argv0));
      }
      // Numbering starts at 1 because argv0 has its own optional field: args[0] is written as
      // argv1 and args[1] as argv2, whether or not argv0 is present.
      for (std::size_t i = 0; i < address.args.size(); ++i) {
        out += ',';
        append_pair(out, std::string(key::kArgv) + std::to_string(i + 1), escaped(address.args[i]));
      }
      break;
    // No keys of its own, so the text stays at the name and colon unless a guid follows.
    case dbus::Transport::Ibus:
      break;
  }
  // After a comma even with no key before it: "ibus:,guid=...".
  if (address.guid) {
    out += ',';
    append_pair(out, key::kGuid, *address.guid);
  }
  return out;
}

}  // namespace ctl::bus_errors
