// The D-Bus client's failure value: a kind with the payload its text needs.
// Produced once where the failure happens, carried up unchanged, turned into
// text once at the top (bus_error_text).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "bus_errors/io_failure.hpp"
#include "bus_errors/serial_error.hpp"
#include "dbus/address.hpp"

namespace ctl {

namespace bus_error {
struct BadAddress { std::string message; };
struct SocketConnect {
  dbus::Address address;
  IoFailure failure;
};
struct InputOutput { IoFailure failure; };
struct Handshake { std::string message; };
struct InvalidGuid {};
struct ErrorReply {
  std::string name;
  std::optional<std::string> message;
};
struct NamelessErrorReply {};
struct BodyDecoding { SerialError failure; };
struct OtherFailure { std::string message; };
// Verdicts on a received message that breaks the message format.
struct IncorrectEndian {};
struct InvalidField {};
struct MissingField {};
struct ExcessData {};
struct ZeroSerial {};
}  // namespace bus_error

using BusError =
    std::variant<bus_error::BadAddress, bus_error::SocketConnect, bus_error::InputOutput,
                 bus_error::Handshake, bus_error::InvalidGuid, bus_error::ErrorReply,
                 bus_error::NamelessErrorReply, bus_error::BodyDecoding, bus_error::OtherFailure,
                 bus_error::IncorrectEndian, bus_error::InvalidField, bus_error::MissingField,
                 bus_error::ExcessData, bus_error::ZeroSerial>;

}  // namespace ctl
