// Bus addresses: whatever the input, parse_address gives an address or an
// error, and both render as text. The text of an address we parsed is also
// parsed again and must come back the same: it is what the connect failure
// shows a user, so it must name the same bus. An ibus address is the
// exception: it is resolved before any connect, so its text ("ibus:" and any
// ",guid=") is never shown and need not parse.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bus_errors/bus_error_text.hpp"
#include "dbus/address_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = ctl::dbus::parse_address(input);
  if (!parsed) {
    (void)ctl::bus_errors::bus_error_text(ctl::client::widen(parsed.error()));
    return 0;
  }
  const std::string text = ctl::bus_errors::address_text(*parsed);
  if (parsed->transport == ctl::dbus::Transport::Ibus) return 0;
  const auto again = ctl::dbus::parse_address(text);
  if (!again || ctl::bus_errors::address_text(*again) != text) {
    std::fprintf(stderr, "address text \"%s\" does not parse back to itself\n", text.c_str());
    std::abort();
  }
  return 0;
}
