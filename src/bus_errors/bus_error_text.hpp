// The one-line texts of bus errors, as the tool prints them.
#pragma once

#include <string>
#include <string_view>

#include "bus_errors/bus_error.hpp"
#include "dbus/address.hpp"

namespace ctl {

std::string bus_error_text(const BusError& error);
std::string io_failure_text(const IoFailure& failure);
std::string serial_error_text(const SerialError& error);
std::string utf8_error_text(const Utf8Error& error);

// The canonical text of a parsed address, values escaped.
std::string address_text(const dbus::Address& address);

// A signature as text: several complete types are shown as one structure, "(ss)".
std::string signature_text(std::string_view signature);

// The reference after "Invalid address. See " and "Invalid unique name. See ".
inline constexpr std::string_view kAddressReference =
    "https://dbus.freedesktop.org/doc/dbus-specification.html#addresses";
inline constexpr std::string_view kUniqueNameReference =
    "https://dbus.freedesktop.org/doc/dbus-specification.html#message-protocol-names-bus";

}  // namespace ctl
