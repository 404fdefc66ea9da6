/*
 * Checks the wording of bus failures against literal text. A table pairs error values with the
 * whole string that bus_error_text must give, and one loop renders each row and compares the two.
 * Small helpers at the top build the nested values the rows need, so that a row can name just the
 * innermost failure. Two further tests cover message_type_name, which takes raw type numbers, and
 * address_text, which writes an address with its escapes. The tests share no state and may run in
 * any order.
 */
#include "bus_errors/bus_error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dbus/address_parser.hpp"

namespace ctl::bus_errors {
namespace {

using namespace dbus::wire_error;
using namespace client::bus_error;
namespace io_fault = client::io_fault;

// Sets nothing but the value, so the transport and the key keep their defaults, which address_text
// writes as `unix:path=`. The value is given unescaped: "/tmp/a b" is rendered as `/tmp/a%20b`.
dbus::Address unix_path(std::string path) {
  dbus::Address address;
  address.unix_value = std::move(path);
  return address;
}

// Takes the wording from strerror at run time, because it differs between C libraries and locales,
// and a literal would tie the test to one of them. For ENOENT, glibc in the C locale gives "No
// such file or directory (os error 2)".
std::string system_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

// Lets a row name just the inner failure: the parameter type turns EmbeddedNul{3}, say, into a
// MarshalError, BodyDecoding wraps that, and the return makes it a BusError. The failure is taken
// by value and moved on, which spares a copy.
client::BusError decoding(dbus::MarshalError failure) {
  return BodyDecoding{std::move(failure)};
}
// The same step for address faults. Rows whose fault carries a word, such as the name of a
// transport, build BadAddress directly, and both ways end in the same type of error.
client::BusError bad(dbus::AddressFailure fault) {
  return BadAddress{fault};
}
// Wraps a handshake failure in the same two steps, for a row whose failure is given as one of the
// dbus::handshake types.
client::BusError handshake_failed(dbus::HandshakeFailure failure) {
  return Handshake{std::move(failure)};
}

// One row of the table: `error` is rendered and must equal `text` to the last byte, line ends
// included. `why` is shown only when a row fails, so changing it never changes a result.
struct Case {
  const char* why;
  client::BusError error;
  std::string text;
};

// The start of a text tells which step failed, and the rest comes from the payload. Words received
// from the other side are carried over unchanged: a server's line keeps its "\r\n", and an error
// reply keeps the line feed inside its message. An absent message gives "no details" while an
// empty one leaves nothing after the colon, so the two must stay distinct.
TEST(BusErrorText, RendersEveryKindWithItsPayload) {
  // The ibus status 1 << 8 is a wait status, which holds the exit code in its second byte, hence
  // "exit status: 1". In the UTF-8 rows the first number is the index and the second the length of
  // the bad sequence: {7, 2} gives "2 bytes from index 7", and a length of 0 means the text
  // stopped inside a sequence, as with {12, 0}. The array length 67108865 is 2^26 + 1, the first
  // one over the limit.
  const Case cases[] = {
      {"bad address", BadAddress{dbus::address_fault::UnsupportedTransport{"foo"}},
       "address error: unsupported transport 'foo'"},
      {"malformed address", bad(dbus::address_fault::Malformed{}),
       "address error: Invalid address. See " + std::string(kAddressReference)},
      {"escape cut short", bad(dbus::address_fault::IncompleteEscape{}),
       "address error: incomplete percent-encoded sequence"},
      {"escape with a bad digit", bad(dbus::address_fault::InvalidEscapeDigit{}),
       "address error: invalid hexadecimal character in percent-encoded sequence"},
      {"unix key count", bad(dbus::address_fault::UnixKeyCount{}),
       "address error: unix: address is invalid"},
      {"unixexec without path", bad(dbus::address_fault::UnixexecWithoutPath{}),
       "address error: unixexec address is missing `path`"},
      {"bind", bad(dbus::address_fault::BindUnsupported{}),
       "address error: `bind` isn't yet supported"},
      {"tcp without host", bad(dbus::address_fault::TcpWithoutHost{}),
       "address error: tcp address is missing `host`"},
      {"tcp without port", bad(dbus::address_fault::TcpWithoutPort{}),
       "address error: tcp address is missing `port`"},
      {"invalid port", bad(dbus::address_fault::InvalidPort{}),
       "address error: invalid tcp `port`"},
      {"nonce-tcp without noncefile", bad(dbus::address_fault::NonceTcpWithoutNoncefile{}),
       "address error: nonce-tcp address is missing `noncefile`"},
      {"character outside the escaping rules", bad(dbus::address_fault::InvalidCharacter{}),
       "address error: Invalid character in address"},
      {"unknown family", BadAddress{dbus::address_fault::InvalidFamily{"ipx"}},
       "address error: invalid tcp address `family`: ipx"},
      {"no ibus program", IbusAddress{client::ibus_fault::NotStarted{ENOENT}},
       "address error: Failed to execute ibus command: " + system_text(ENOENT)},
      {"ibus failed", IbusAddress{client::ibus_fault::Failed{1 << 8}},
       "address error: ibus terminated with code: exit status: 1"},
      {"ibus printed no UTF-8", IbusAddress{client::ibus_fault::OutputNotUtf8{{3, 1}}},
       "address error: Unable to parse ibus output as UTF-8: invalid utf-8 sequence of 1 bytes "
       "from index 3"},
      {"no socket at the default address",
       SocketConnect{unix_path("/var/run/dbus/system_bus_socket"), io_fault::System{ENOENT}},
       "Failed to connect to address `unix:path=/var/run/dbus/system_bus_socket`: " +
           system_text(ENOENT)},
      {"connection refused on a path with a space",
       SocketConnect{unix_path("/tmp/a b"), io_fault::System{ECONNREFUSED}},
       "Failed to connect to address `unix:path=/tmp/a%20b`: " + system_text(ECONNREFUSED)},
      {"an error number the C library does not know", InputOutput{io_fault::System{4095}},
       "I/O error: " + system_text(4095)},
      {"a client-made I/O failure shows its message alone",
       InputOutput{io_fault::ConnectionClosed{}}, "I/O error: socket closed"},
      {"end between messages", InputOutput{io_fault::EndBeforeMessage{}},
       "I/O error: failed to read from socket"},
      {"end inside a message", InputOutput{io_fault::EndInsideMessage{}},
       "I/O error: failed to receive message"},
      {"a write of nothing", InputOutput{io_fault::WroteNothing{}},
       "I/O error: failed to write to buffer"},
      {"a listen-only address", SocketConnect{unix_path("/a"), io_fault::ListenOnlyAddress{}},
       "Failed to connect to address `unix:path=/a`: a `dir` or `tmpdir` address can only be "
       "listened on"},
      {"a short nonce file", SocketConnect{unix_path("/a"), io_fault::ShortNonceFile{}},
       "Failed to connect to address `unix:path=/a`: nonce file is shorter than 16 bytes"},
      {"ibus named ibus", SocketConnect{unix_path("/a"), io_fault::IbusNamedNoAddress{}},
       "Failed to connect to address `unix:path=/a`: ibus named no address to connect to"},
      {"the reactor's own words", InputOutput{io_fault::Reactor{"Operation canceled"}},
       "I/O error: Operation canceled"},
      {"handshake", Handshake{dbus::handshake::MissingGuid{}},
       "D-Bus handshake failed: Missing OK server GUID!"},
      {"end of stream in the handshake", handshake_failed(dbus::handshake::UnexpectedEof{}),
       "D-Bus handshake failed: Unexpected EOF during handshake"},
      {"line too long", handshake_failed(dbus::handshake::LineTooLong{}),
       "D-Bus handshake failed: Handshake line too long"},
      {"bare line feed", handshake_failed(dbus::handshake::InvalidLineEnding{}),
       "D-Bus handshake failed: Invalid line ending in handshake"},
      {"line not UTF-8", handshake_failed(dbus::handshake::NotUtf8{{3, 1}}),
       "D-Bus handshake failed: invalid utf-8 sequence of 1 bytes from index 3"},
      {"unknown command, line end included",
       handshake_failed(dbus::handshake::UnknownCommand{"HI\r\n"}),
       "D-Bus handshake failed: Unknown command: HI\r\n"},
      {"unsupported mechanism",
       handshake_failed(dbus::handshake::UnsupportedMechanism{"ANONYMOUS"}),
       "D-Bus handshake failed: Unsupported mechanism: ANONYMOUS"},
      {"odd hex", handshake_failed(dbus::handshake::InvalidHex{dbus::hex_error::OddLength{}}),
       "D-Bus handshake failed: Invalid hexcode: Odd number of digits"},
      {"bad hex digit",
       handshake_failed(
           dbus::handshake::InvalidHex{dbus::hex_error::InvalidCharacter{"\xC3\xA9", 2}}),
       "D-Bus handshake failed: Invalid hexcode: Invalid character '\xC3\xA9' at position 2"},
      {"another guid", handshake_failed(dbus::handshake::GuidMismatch{"{1}", "2"}),
       "D-Bus handshake failed: Server GUID mismatch: expected {1}, got 2"},
      {"rejected with no mechanism", handshake_failed(dbus::handshake::Rejected{}),
       "D-Bus handshake failed: EXTERNAL rejected by the server. Accepted mechanisms: []"},
      {"server error, line end included",
       handshake_failed(dbus::handshake::ServerError{"ERROR x\r\n"}),
       "D-Bus handshake failed: Received error from server: ERROR x\r\n"},
      {"unexpected command", handshake_failed(dbus::handshake::UnexpectedCommand{"DATA 4a"}),
       "D-Bus handshake failed: Unexpected command from server: DATA 4a"},
      {"unexpected message",
       handshake_failed(dbus::handshake::UnexpectedMessage{dbus::MessageType::Signal}),
       "D-Bus handshake failed: Unexpected message `Signal`"},
      {"handshake rejected, the mechanisms listed",
       Handshake{dbus::handshake::Rejected{{"DBUS_COOKIE_SHA1", "ANONYMOUS"}}},
       "D-Bus handshake failed: EXTERNAL rejected by the server. Accepted mechanisms: "
       "[DBUS_COOKIE_SHA1, ANONYMOUS]"},
      {"invalid guid", InvalidGuid{}, "Invalid GUID"},
      {"error reply, its message copied with its line feed",
       ErrorReply{"org.freedesktop.DBus.Error.ServiceUnknown", "no such\nname"},
       "org.freedesktop.DBus.Error.ServiceUnknown: no such\nname"},
      {"error reply without message", ErrorReply{"org.example.Failed", std::nullopt},
       "org.example.Failed: no details"},
      {"error reply with an empty message", ErrorReply{"org.example.Failed", ""},
       "org.example.Failed: "},
      {"nameless error reply", NamelessErrorReply{}, "Invalid D-Bus method reply"},
      {"invalid unique name", InvalidUniqueName{},
       "Invalid unique name. See " + std::string(kUniqueNameReference)},
      {"incorrect endian", IncorrectEndian{}, "incorrect endian"},
      {"invalid field", InvalidField{}, "invalid message field"},
      {"missing field", MissingField{}, "A required field is missing from message headers"},
      {"excess data", ExcessData{}, "excess data"},
      {"zero serial", ZeroSerial{}, "Serial number in the message header is 0"},

      // Body decoding shows the serialisation failure alone.
      {"string without its NUL", decoding(dbus::marshal::NotNulTerminated{}),
       "string is not terminated by a NUL byte"},
      {"string with a NUL", decoding(dbus::marshal::EmbeddedNul{3}),
       "string contains a NUL byte at index 3"},
      {"boolean neither 0 nor 1", decoding(dbus::marshal::InvalidBoolean{2}),
       "invalid value: integer `2`, expected a boolean"},
      {"array too long", decoding(dbus::marshal::ArrayTooLong{67108865}),
       "array length 67108865 exceeds the limit of 67108864 bytes"},
      {"invalid UTF-8", decoding(dbus::marshal::InvalidUtf8{{7, 2}}),
       "invalid utf-8 sequence of 2 bytes from index 7"},
      {"incomplete UTF-8", decoding(dbus::marshal::InvalidUtf8{{12, 0}}),
       "incomplete utf-8 byte sequence from index 12"},
      {"padding", decoding(dbus::marshal::NonZeroPadding{200}),
       "Unexpected non-0 padding byte `200`"},
      {"missing descriptor", decoding(dbus::marshal::MissingDescriptor{}),
       "File descriptor not in the given FD index"},
      {"signature mismatch", decoding(dbus::marshal::SignatureMismatch{"a{ss}", "a{sv}"}),
       "Signature mismatch: got `a{ss}`, expected `a{sv}`"},
      {"out of bounds", decoding(dbus::marshal::OutOfBounds{}), "Out of bounds range specified"},
      {"structure depth",
       decoding(dbus::marshal::DepthExceeded{dbus::marshal::DepthLimit::Structures}),
       "Maximum allowed depth for structures in encoding was exceeded"},
      {"array depth", decoding(dbus::marshal::DepthExceeded{dbus::marshal::DepthLimit::Arrays}),
       "Maximum allowed depth for arrays in encoding was exceeded"},
      {"container depth",
       decoding(dbus::marshal::DepthExceeded{dbus::marshal::DepthLimit::Containers}),
       "Maximum allowed depth for containers in encoding was exceeded"},
      {"invalid signature", decoding(dbus::marshal::InvalidSignature{}), "Invalid signature"},
      {"empty structure", decoding(dbus::marshal::EmptyStructure{}),
       "Attempted to create an empty structure"},
      {"invalid object path", decoding(dbus::marshal::InvalidObjectPath{}), "Invalid object path"},
  };
  for (const auto& c : cases) {
    // The trace lasts until the end of this pass of the loop, so a failure below is reported with
    // the words of its own row.
    SCOPED_TRACE(c.why);
    // EXPECT rather than ASSERT lets the later rows run after a mismatch, so a single run shows
    // each wrong text.
    EXPECT_EQ(bus_error_text(c.error), c.text);
  }
}

// The numbers are converted straight to the enum, since a received header can hold a type that has
// no enumerator. Such a value must still get a name, "Unknown".
TEST(MessageTypeName, NamesTheFourTypes) {
  EXPECT_EQ(message_type_name(dbus::MessageType{1}), "MethodCall");
  EXPECT_EQ(message_type_name(dbus::MessageType{2}), "MethodReturn");
  EXPECT_EQ(message_type_name(dbus::MessageType{3}), "Error");
  EXPECT_EQ(message_type_name(dbus::MessageType{4}), "Signal");
  // 0 and 5 are the nearest values outside the range 1 to 4, so a lookup with a bound wrong by one
  // would show here.
  EXPECT_EQ(message_type_name(dbus::MessageType{0}), "Unknown");
  EXPECT_EQ(message_type_name(dbus::MessageType{5}), "Unknown");
}

// The order of the keys and the escaping are both part of the expected text, so a change to either
// in address_text fails here. An escape stands for one byte and uses lower-case hex digits.
TEST(AddressText, WritesEachTransportWithItsKeysInOrder) {
  // The last letter is two bytes in UTF-8, C3 and A9, and each is escaped on its own, giving
  // %c3%a9. The slashes and the hyphen stay as they are.
  dbus::Address abstract = unix_path("/tmp/dbus-é");
  abstract.unix_key = dbus::UnixKey::Abstract;
  // The colons of the guid come out unescaped, unlike those of the host below, where each becomes
  // %3a.
  abstract.guid = "urn:uuid:01234567-89ab-cdef-0123-456789abcdef";

  dbus::Address tcp;
  tcp.transport = dbus::Transport::NonceTcp;
  // The colon becomes %3a and the space %20, but the backslash is left alone.
  tcp.noncefile = "C:\\nonce file";
  // The percent sign is itself escaped, to %25. Left bare, "%et" would read as an escape with a
  // digit that is not hexadecimal.
  tcp.host = "fe80::1%eth0";
  // The largest port there is, which a signed 16-bit number would turn into -1.
  tcp.port = 65535;
  tcp.family = dbus::TcpFamily::Ipv6;

  dbus::Address exec;
  exec.transport = dbus::Transport::Unixexec;
  exec.path = "/usr/bin/env";
  // The equals sign has to be escaped because it divides a key from its value. The empty argument
  // is still written, as `argv2=`, since dropping it would change how many arguments the program
  // gets.
  exec.args = {"a=b", ""};

  EXPECT_EQ(address_text(abstract),
            "unix:abstract=/tmp/dbus-%c3%a9,guid=urn:uuid:01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(
      address_text(tcp),
      "nonce-tcp:noncefile=C%3a\\nonce%20file,host=fe80%3a%3a1%25eth0,port=65535,family=ipv6");
  // args[0] is written as argv1: the numbering starts at 1, and no argv0 appears in the text.
  EXPECT_EQ(address_text(exec), "unixexec:path=/usr/bin/env,argv1=a%3db,argv2=");
}

}  // namespace
}  // namespace ctl::bus_errors
