/*
 * Words the ways a D-Bus handshake can fail, from a broken line to a refusal by the server. Causes
 * that have their own detail are passed on: bad hex to hex_error_text, bad UTF-8 to
 * utf8_error_text and a stray message's type to message_type_name.
 */
#include <string>

#include "bus_errors/bus_error_text.hpp"
#include "common/join.hpp"
#include "common/result.hpp"

namespace ctl::bus_errors {
namespace {

// Gives only the detail; the caller puts "Invalid hexcode: " in front, so an odd length reads
// "Invalid hexcode: Odd number of digits".
std::string hex_error_text(const dbus::HexError& error) {
  using namespace dbus::hex_error;
  return std::visit(common::overloaded{
                        [](const OddLength&) { return std::string("Odd number of digits"); },
                        [](const InvalidCharacter& e) {
                          return "Invalid character '" + e.character + "' at position " +
                                 std::to_string(e.position);
                        },
                    },
                    error);
}

}  // namespace

// Lines from the server go in as they came, line ending included.
std::string handshake_failure_text(const dbus::HandshakeFailure& failure) {
  using namespace dbus::handshake;
  // NotUtf8 adds no prefix of its own, so its text starts directly with the UTF-8 detail. As in
  // the other visits, a kind without a lambda does not compile.
  return std::visit(
      common::overloaded{
          [](const UnexpectedEof&) { return std::string("Unexpected EOF during handshake"); },
          [](const LineTooLong&) { return std::string("Handshake line too long"); },
          [](const InvalidLineEnding&) { return std::string("Invalid line ending in handshake"); },
          [](const NotUtf8& e) { return utf8_error_text(e.error); },
          [](const UnknownCommand& e) { return "Unknown command: " + e.line; },
          [](const UnsupportedMechanism& e) { return "Unsupported mechanism: " + e.mechanism; },
          [](const InvalidHex& e) { return "Invalid hexcode: " + hex_error_text(e.error); },
          [](const MissingGuid&) { return std::string("Missing OK server GUID!"); },
          [](const GuidMismatch& e) {
            return "Server GUID mismatch: expected " + e.expected + ", got " + e.received;
          },
          [](const Rejected& e) {
            // The mechanisms are listed between brackets, separated by a comma and a space, as in
            // "[EXTERNAL, ANONYMOUS]".
            return "EXTERNAL rejected by the server. Accepted mechanisms: [" +
                   common::join(e.mechanisms, ", ") + "]";
          },
          [](const ServerError& e) { return "Received error from server: " + e.line; },
          [](const UnexpectedCommand& e) { return "Unexpected command from server: " + e.command; },
          [](const UnexpectedMessage& e) {
            // message_type_name returns a view, copied into a string so that it can be joined to
            // the literals.
            return "Unexpected message `" + std::string(message_type_name(e.type)) + "`";
          },
      },
      failure);
}

}  // namespace ctl::bus_errors
