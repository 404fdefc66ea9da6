// The D-Bus client's failure value: a kind with the payload its text needs.
// Produced once where the failure happens, carried up unchanged, turned into
// text once at the top (bus_errors/bus_error_text). Nothing here is prose:
// texts that came from outside (a server's line, an error's name and
// message) are carried as they came.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dbus/address.hpp"
#include "dbus/hex.hpp"
#include "dbus/io_failure.hpp"
#include "dbus/marshal_error.hpp"
#include "dbus/protocol.hpp"

namespace ctl {

// Why an address cannot be used. The kinds without a payload:
enum class AddressFault {
  Malformed,                 // no transport, or pairs that are not key=value
  IncompleteEscape,          // "%" without two characters after it
  InvalidEscapeDigit,        // "%" followed by a non-hex character
  UnixKeyCount,              // not exactly one of path, abstract, dir, tmpdir
  UnixexecWithoutPath,
  BindUnsupported,
  TcpWithoutHost,
  TcpWithoutPort,
  InvalidPort,
  NonceTcpWithoutNoncefile,
  InvalidCharacter,          // a nonce file path breaking the escaping rules
};
namespace address_fault {
struct UnsupportedTransport { std::string name; };
struct InvalidFamily { std::string family; };
struct IbusNotStarted { int os_error = 0; };
struct IbusFailed { int wait_status = 0; };
struct IbusOutputNotUtf8 { Utf8Error error; };
}  // namespace address_fault
using AddressFailure =
    std::variant<AddressFault, address_fault::UnsupportedTransport, address_fault::InvalidFamily,
                 address_fault::IbusNotStarted, address_fault::IbusFailed,
                 address_fault::IbusOutputNotUtf8>;

// Why the authentication dialogue, or the Hello that ends it, failed.
namespace handshake {
struct UnexpectedEof {};
struct LineTooLong {};
struct InvalidLineEnding {};
struct NotUtf8 { Utf8Error error; };
struct UnknownCommand { std::string line; };  // as received, line ending included
struct UnsupportedMechanism { std::string mechanism; };
struct InvalidHex { dbus::HexError error; };
struct MissingGuid {};
struct GuidMismatch {
  std::string expected;  // as the address wrote it
  std::string received;
};
struct Rejected { std::vector<std::string> mechanisms; };
struct ServerError { std::string line; };         // as received, line ending included
struct UnexpectedCommand { std::string command; };  // as a client would write it, no line ending
struct UnexpectedMessage { dbus::MessageType type = dbus::MessageType::MethodCall; };
}  // namespace handshake
using HandshakeFailure =
    std::variant<handshake::UnexpectedEof, handshake::LineTooLong, handshake::InvalidLineEnding,
                 handshake::NotUtf8, handshake::UnknownCommand, handshake::UnsupportedMechanism,
                 handshake::InvalidHex, handshake::MissingGuid, handshake::GuidMismatch,
                 handshake::Rejected, handshake::ServerError, handshake::UnexpectedCommand,
                 handshake::UnexpectedMessage>;

namespace bus_error {
struct BadAddress { AddressFailure failure; };
struct SocketConnect {
  dbus::Address address;
  IoFailure failure;
};
struct InputOutput { IoFailure failure; };
struct Handshake { HandshakeFailure failure; };
struct InvalidGuid {};
struct InvalidUniqueName {};  // what Hello returned is no unique name
struct ErrorReply {
  std::string name;
  std::optional<std::string> message;
};
struct NamelessErrorReply {};
struct BodyDecoding { MarshalError failure; };
// Verdicts on a received message that breaks the message format.
struct IncorrectEndian {};
struct InvalidField {};
struct MissingField {};
struct ExcessData {};
struct ZeroSerial {};
}  // namespace bus_error

using BusError =
    std::variant<bus_error::BadAddress, bus_error::SocketConnect, bus_error::InputOutput,
                 bus_error::Handshake, bus_error::InvalidGuid, bus_error::InvalidUniqueName,
                 bus_error::ErrorReply, bus_error::NamelessErrorReply, bus_error::BodyDecoding,
                 bus_error::IncorrectEndian, bus_error::InvalidField, bus_error::MissingField,
                 bus_error::ExcessData, bus_error::ZeroSerial>;

}  // namespace ctl
