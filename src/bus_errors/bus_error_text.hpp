// Every sentence the tool prints about a bus failure is made here, from the
// structured values the D-Bus client returns.
#pragma once

#include <string>
#include <string_view>

#include "dbus/address.hpp"
#include "client/bus_error.hpp"
#include "dbus/protocol.hpp"

namespace ctl::bus_errors {

std::string bus_error_text(const client::BusError& error);
std::string io_failure_text(const client::IoFailure& failure);

// The C library's text of a system error number, and the number:
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

std::string marshal_error_text(const dbus::MarshalError& error);
std::string utf8_error_text(const dbus::Utf8Error& error);
std::string address_failure_text(const dbus::AddressFailure& failure);
std::string ibus_failure_text(const client::IbusFailure& failure);
std::string handshake_failure_text(const dbus::HandshakeFailure& failure);

// The canonical text of a parsed address, values escaped.
std::string address_text(const dbus::Address& address);

// A signature as text: several complete types are shown as one structure, "(ss)".
std::string signature_text(std::string_view signature);

// "MethodCall", "MethodReturn", "Error", "Signal"; "Unknown" otherwise.
std::string_view message_type_name(dbus::MessageType type);

// How a child ended, from its wait status: "exit status: 3", or
// "signal: 9 (SIGKILL)" with " (core dumped)" when a core was written.
std::string exit_status_text(int wait_status);

// The reference after "Invalid address. See " and "Invalid unique name. See ".
inline constexpr std::string_view kAddressReference =
    "https://dbus.freedesktop.org/doc/dbus-specification.html#addresses";
inline constexpr std::string_view kUniqueNameReference =
    "https://dbus.freedesktop.org/doc/dbus-specification.html#message-protocol-names-bus";

}  // namespace ctl::bus_errors
