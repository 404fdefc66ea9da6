#include "bus_errors/bus_error_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dbus/address_parser.hpp"

namespace ctl {
namespace {

using namespace bus_error;

dbus::Address unix_path(std::string path) {
  dbus::Address address;
  address.unix_value = std::move(path);
  return address;
}

std::string system_text(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

BusError decoding(MarshalError failure) {
  return BodyDecoding{std::move(failure)};
}

struct Case {
  const char* why;
  BusError error;
  std::string text;
};

TEST(BusErrorText, RendersEveryKindWithItsPayload) {
  const Case cases[] = {
      {"bad address", BadAddress{address_fault::UnsupportedTransport{"foo"}},
       "address error: unsupported transport 'foo'"},
      {"no socket at the default address",
       SocketConnect{unix_path("/var/run/dbus/system_bus_socket"), IoFailure::system(ENOENT)},
       "Failed to connect to address `unix:path=/var/run/dbus/system_bus_socket`: " +
           system_text(ENOENT)},
      {"connection refused on a path with a space",
       SocketConnect{unix_path("/tmp/a b"), IoFailure::system(ECONNREFUSED)},
       "Failed to connect to address `unix:path=/tmp/a%20b`: " + system_text(ECONNREFUSED)},
      {"an error number the C library does not know", InputOutput{IoFailure::system(4095)},
       "I/O error: " + system_text(4095)},
      {"a client-made I/O failure shows its message alone",
       InputOutput{IoFailure::of(IoFault::ConnectionClosed)}, "I/O error: socket closed"},
      {"handshake", Handshake{handshake::MissingGuid{}},
       "D-Bus handshake failed: Missing OK server GUID!"},
      {"handshake rejected, the mechanisms listed",
       Handshake{handshake::Rejected{{"DBUS_COOKIE_SHA1", "ANONYMOUS"}}},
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
      {"string without its NUL", decoding(marshal::NotNulTerminated{}),
       "string is not terminated by a NUL byte"},
      {"string with a NUL", decoding(marshal::EmbeddedNul{3}),
       "string contains a NUL byte at index 3"},
      {"boolean neither 0 nor 1", decoding(marshal::InvalidBoolean{2}),
       "invalid value: integer `2`, expected a boolean"},
      {"array too long", decoding(marshal::ArrayTooLong{67108865}),
       "array length 67108865 exceeds the limit of 67108864 bytes"},
      {"invalid UTF-8", decoding(marshal::InvalidUtf8{{7, 2}}),
       "invalid utf-8 sequence of 2 bytes from index 7"},
      {"incomplete UTF-8", decoding(marshal::InvalidUtf8{{12, 0}}),
       "incomplete utf-8 byte sequence from index 12"},
      {"padding", decoding(marshal::NonZeroPadding{200}), "Unexpected non-0 padding byte `200`"},
      {"missing descriptor", decoding(marshal::MissingDescriptor{}),
       "File descriptor not in the given FD index"},
      {"signature mismatch", decoding(marshal::SignatureMismatch{"a{ss}", "a{sv}"}),
       "Signature mismatch: got `a{ss}`, expected `a{sv}`"},
      {"out of bounds", decoding(marshal::OutOfBounds{}), "Out of bounds range specified"},
      {"structure depth", decoding(marshal::DepthExceeded{marshal::DepthLimit::Structures}),
       "Maximum allowed depth for structures in encoding was exceeded"},
      {"array depth", decoding(marshal::DepthExceeded{marshal::DepthLimit::Arrays}),
       "Maximum allowed depth for arrays in encoding was exceeded"},
      {"container depth", decoding(marshal::DepthExceeded{marshal::DepthLimit::Containers}),
       "Maximum allowed depth for containers in encoding was exceeded"},
      {"invalid signature", decoding(marshal::InvalidSignature{}), "Invalid signature"},
      {"empty structure", decoding(marshal::EmptyStructure{}),
       "Attempted to create an empty structure"},
      {"invalid object path", decoding(marshal::InvalidObjectPath{}), "Invalid object path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(bus_error_text(c.error), c.text);
  }
}

TEST(AddressText, WritesEachTransportWithItsKeysInOrder) {
  dbus::Address abstract = unix_path("/tmp/dbus-é");
  abstract.unix_key = dbus::UnixKey::Abstract;
  abstract.guid = "urn:uuid:01234567-89ab-cdef-0123-456789abcdef";

  dbus::Address tcp;
  tcp.transport = dbus::Transport::NonceTcp;
  tcp.noncefile = "C:\\nonce file";
  tcp.host = "fe80::1%eth0";
  tcp.port = 65535;
  tcp.family = dbus::TcpFamily::Ipv6;

  dbus::Address exec;
  exec.transport = dbus::Transport::Unixexec;
  exec.path = "/usr/bin/env";
  exec.args = {"a=b", ""};

  EXPECT_EQ(address_text(abstract),
            "unix:abstract=/tmp/dbus-%c3%a9,guid=urn:uuid:01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(
      address_text(tcp),
      "nonce-tcp:noncefile=C%3a\\nonce%20file,host=fe80%3a%3a1%25eth0,port=65535,family=ipv6");
  EXPECT_EQ(address_text(exec), "unixexec:path=/usr/bin/env,argv1=a%3db,argv2=");
}

}  // namespace
}  // namespace ctl
