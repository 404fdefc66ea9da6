// The failures the wire notices in bytes: a kind with the payload its text
// needs. Produced once where the failure happens, carried up unchanged (the
// client widens it into a BusError, client/bus_error.hpp), turned into text
// once at the top (bus_errors/bus_error_text). Nothing here is prose: texts
// that came from outside (a server's line, an error's name and message) are
// carried as they came.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dbus/hex.hpp"
#include "dbus/marshal_error.hpp"
#include "dbus/protocol.hpp"

namespace ctl::dbus {

// Why an address cannot be used.
namespace address_fault {
// no transport, or pairs that are not key=value
struct Malformed {
  bool operator==(const Malformed&) const = default;
};
// "%" without two characters after it
struct IncompleteEscape {
  bool operator==(const IncompleteEscape&) const = default;
};
// "%" followed by a non-hex character
struct InvalidEscapeDigit {
  bool operator==(const InvalidEscapeDigit&) const = default;
};
// not exactly one of path, abstract, dir, tmpdir
struct UnixKeyCount {
  bool operator==(const UnixKeyCount&) const = default;
};
struct UnixexecWithoutPath {
  bool operator==(const UnixexecWithoutPath&) const = default;
};
struct BindUnsupported {
  bool operator==(const BindUnsupported&) const = default;
};
struct TcpWithoutHost {
  bool operator==(const TcpWithoutHost&) const = default;
};
struct TcpWithoutPort {
  bool operator==(const TcpWithoutPort&) const = default;
};
struct InvalidPort {
  bool operator==(const InvalidPort&) const = default;
};
struct NonceTcpWithoutNoncefile {
  bool operator==(const NonceTcpWithoutNoncefile&) const = default;
};
// a nonce file path breaking the escaping rules
struct InvalidCharacter {
  bool operator==(const InvalidCharacter&) const = default;
};
struct UnsupportedTransport {
  std::string name;
  bool operator==(const UnsupportedTransport&) const = default;
};
struct InvalidFamily {
  std::string family;
  bool operator==(const InvalidFamily&) const = default;
};
}  // namespace address_fault
using AddressFailure = std::variant<
    address_fault::Malformed, address_fault::IncompleteEscape, address_fault::InvalidEscapeDigit,
    address_fault::UnixKeyCount, address_fault::UnixexecWithoutPath, address_fault::BindUnsupported,
    address_fault::TcpWithoutHost, address_fault::TcpWithoutPort, address_fault::InvalidPort,
    address_fault::NonceTcpWithoutNoncefile, address_fault::InvalidCharacter,
    address_fault::UnsupportedTransport, address_fault::InvalidFamily>;

// Why the authentication dialogue, or the Hello that ends it, failed.
namespace handshake {
struct UnexpectedEof { bool operator==(const UnexpectedEof&) const = default; };
struct LineTooLong { bool operator==(const LineTooLong&) const = default; };
struct InvalidLineEnding { bool operator==(const InvalidLineEnding&) const = default; };
struct NotUtf8 {
  Utf8Error error;
  bool operator==(const NotUtf8&) const = default;
};
struct UnknownCommand {  // as received, line ending included
  std::string line;
  bool operator==(const UnknownCommand&) const = default;
};
struct UnsupportedMechanism {
  std::string mechanism;
  bool operator==(const UnsupportedMechanism&) const = default;
};
struct InvalidHex {
  dbus::HexError error;
  bool operator==(const InvalidHex&) const = default;
};
struct MissingGuid { bool operator==(const MissingGuid&) const = default; };
struct GuidMismatch {
  std::string expected;  // as the address wrote it
  std::string received;
  bool operator==(const GuidMismatch&) const = default;
};
struct Rejected {
  std::vector<std::string> mechanisms;
  bool operator==(const Rejected&) const = default;
};
struct ServerError {  // as received, line ending included
  std::string line;
  bool operator==(const ServerError&) const = default;
};
struct UnexpectedCommand {  // as a client would write it, no line ending
  std::string command;
  bool operator==(const UnexpectedCommand&) const = default;
};
struct UnexpectedMessage {
  dbus::MessageType type = dbus::MessageType::MethodCall;
  bool operator==(const UnexpectedMessage&) const = default;
};
}  // namespace handshake
using HandshakeFailure =
    std::variant<handshake::UnexpectedEof, handshake::LineTooLong, handshake::InvalidLineEnding,
                 handshake::NotUtf8, handshake::UnknownCommand, handshake::UnsupportedMechanism,
                 handshake::InvalidHex, handshake::MissingGuid, handshake::GuidMismatch,
                 handshake::Rejected, handshake::ServerError, handshake::UnexpectedCommand,
                 handshake::UnexpectedMessage>;

namespace wire_error {
struct BadAddress {
  AddressFailure failure;
  bool operator==(const BadAddress&) const = default;
};
struct Handshake {
  HandshakeFailure failure;
  bool operator==(const Handshake&) const = default;
};
struct InvalidGuid { bool operator==(const InvalidGuid&) const = default; };
struct ErrorReply {
  std::string name;
  std::optional<std::string> message;
  bool operator==(const ErrorReply&) const = default;
};
struct NamelessErrorReply { bool operator==(const NamelessErrorReply&) const = default; };
struct BodyDecoding {
  MarshalError failure;
  bool operator==(const BodyDecoding&) const = default;
};
// Verdicts on a received message that breaks the message format.
struct IncorrectEndian { bool operator==(const IncorrectEndian&) const = default; };
struct InvalidField { bool operator==(const InvalidField&) const = default; };
struct MissingField { bool operator==(const MissingField&) const = default; };
struct ExcessData { bool operator==(const ExcessData&) const = default; };
struct ZeroSerial { bool operator==(const ZeroSerial&) const = default; };
}  // namespace wire_error

using WireError =
    std::variant<wire_error::BadAddress, wire_error::Handshake, wire_error::InvalidGuid,
                 wire_error::ErrorReply, wire_error::NamelessErrorReply, wire_error::BodyDecoding,
                 wire_error::IncorrectEndian, wire_error::InvalidField, wire_error::MissingField,
                 wire_error::ExcessData, wire_error::ZeroSerial>;

}  // namespace ctl::dbus
