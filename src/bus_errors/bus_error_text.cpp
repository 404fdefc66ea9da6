/*
 * Turns each failure value of the D-Bus client into one line of text by visiting its variant.
 * bus_error_text is the outermost step: it adds a prefix where the kind has one and leaves the
 * nested cause to the function for that cause, so a connect failure runs through io_failure_text
 * and, for a system error, on to os_error_text. No state is kept between calls, and the results
 * are strings that own their characters.
 */
#include "bus_errors/bus_error_text.hpp"

#include <netdb.h>

#include <cstring>
#include <string>

#include "common/result.hpp"
#include "dbus/protocol.hpp"

namespace ctl::bus_errors {
namespace {

// strerror_r comes in two shapes: the GNU one returns the text (which need not
// be in buf), the XSI one returns 0 and fills buf. Which one we get depends on
// the feature macros, so both are handled by overloading on the return type.
[[maybe_unused]] std::string strerror_result(const char* text, const char*, int) {
  // Copying here matters: the text may lie in the caller's buf, which goes away when os_error_text
  // returns.
  return text;
}
// A non-zero rc means the lookup failed, so buf is not relied on and the number alone makes the
// text, as in "Unknown error 9999".
[[maybe_unused]] std::string strerror_result(int rc, const char* buf, int errnum) {
  if (rc != 0) return "Unknown error " + std::to_string(errnum);
  return buf;
}

// The switch has no default, which lets a compiler warn when a limit is added without a case.
// Containers breaks out to the last return, which also answers for a value outside the
// enumeration, so the function returns a text on every path.
std::string depth_text(dbus::marshal::DepthLimit limit) {
  switch (limit) {
    case dbus::marshal::DepthLimit::Structures:
      return "Maximum allowed depth for structures in encoding was exceeded";
    case dbus::marshal::DepthLimit::Arrays:
      return "Maximum allowed depth for arrays in encoding was exceeded";
    case dbus::marshal::DepthLimit::Containers:
      break;
  }
  return "Maximum allowed depth for containers in encoding was exceeded";
}

// The prefix of every address failure, the parser's and the ibus program's.
constexpr char kAddressError[] = "address error: ";

}  // namespace

// The return type of strerror_r selects the strerror_result overload at compile time. The call is
// an argument, so buf has been filled before the overload reads it. The number is passed in rather
// than read from errno, which later calls may have changed.
std::string os_error_text(int errnum) {
  char buf[256] = {};
  return strerror_result(strerror_r(errnum, buf, sizeof buf), buf, errnum) + " (os error " +
         std::to_string(errnum) + ")";
}

// Texts from outside (server lines, error names and messages) go in as they
// came, control characters and line breaks included.
std::string bus_error_text(const client::BusError& error) {
  using namespace dbus::wire_error;
  using namespace client::bus_error;
  // Every lambda must return the same type for std::visit, hence the std::string around bare
  // literals. There is no catch-all lambda, so a new kind fails to compile until it has its text.
  // An ErrorReply without a message still gets a full line, its name followed by ": no details".
  return std::visit(
      common::overloaded{
          [](const BadAddress& e) { return kAddressError + address_failure_text(e.failure); },
          [](const IbusAddress& e) { return kAddressError + ibus_failure_text(e.failure); },
          [](const SocketConnect& e) {
            // With errno 2 as the cause, the line ends in "`: No such file or directory (os error
            // 2)".
            return "Failed to connect to address `" + address_text(e.address) +
                   "`: " + io_failure_text(e.failure);
          },
          [](const InputOutput& e) { return "I/O error: " + io_failure_text(e.failure); },
          [](const Handshake& e) {
            return "D-Bus handshake failed: " + handshake_failure_text(e.failure);
          },
          [](const InvalidGuid&) { return std::string("Invalid GUID"); },
          [](const InvalidUniqueName&) {
            // The reference is a string_view, which has no operator+ with a string here, so it is
            // copied into one first.
            return "Invalid unique name. See " + std::string(kUniqueNameReference);
          },
          [](const ErrorReply& e) { return e.name + ": " + e.message.value_or("no details"); },
          [](const NamelessErrorReply&) { return std::string("Invalid D-Bus method reply"); },
          [](const BodyDecoding& e) { return marshal_error_text(e.failure); },
          [](const IncorrectEndian&) { return std::string("incorrect endian"); },
          [](const InvalidField&) { return std::string("invalid message field"); },
          [](const MissingField&) {
            return std::string("A required field is missing from message headers");
          },
          [](const ExcessData&) { return std::string("excess data"); },
          [](const ZeroSerial&) { return std::string("Serial number in the message header is 0"); },
      },
      error);
}

std::string io_failure_text(const client::IoFailure& failure) {
  using namespace client::io_fault;
  // System and Resolver both carry a number, but from different ranges: the first is an errno
  // value, the second a getaddrinfo code that only gai_strerror can word. Swapping them would give
  // the text of an unrelated error. A Reactor failure already holds its text and passes through
  // unchanged.
  return std::visit(
      common::overloaded{
          [](const System& e) { return os_error_text(e.error); },
          [](const EndBeforeMessage&) { return std::string("failed to read from socket"); },
          [](const EndInsideMessage&) { return std::string("failed to receive message"); },
          [](const WroteNothing&) { return std::string("failed to write to buffer"); },
          [](const ConnectionClosed&) { return std::string("socket closed"); },
          [](const ListenOnlyAddress&) {
            return std::string("a `dir` or `tmpdir` address can only be listened on");
          },
          [](const ShortNonceFile&) {
            // The length comes from the constant, so the text follows if that changes.
            return "nonce file is shorter than " + std::to_string(client::kNonceLength) + " bytes";
          },
          [](const IbusNamedNoAddress&) {
            return std::string("ibus named no address to connect to");
          },
          [](const Resolver& e) { return std::string(::gai_strerror(e.error)); },
          [](const Reactor& e) { return e.text; },
      },
      failure);
}

std::string marshal_error_text(const dbus::MarshalError& error) {
  using namespace dbus::marshal;
  return std::visit(
      common::overloaded{
          [](const NotNulTerminated&) {
            return std::string("string is not terminated by a NUL byte");
          },
          [](const EmbeddedNul& e) {
            return "string contains a NUL byte at index " + std::to_string(e.index);
          },
          [](const InvalidBoolean& e) {
            // The rejected integer is shown: a value of 2 gives "invalid value: integer `2`,
            // expected a boolean".
            return "invalid value: integer `" + std::to_string(e.value) + "`, expected a boolean";
          },
          [](const ArrayTooLong& e) {
            return "array length " + std::to_string(e.length) + " exceeds the limit of " +
                   std::to_string(dbus::kMaxArrayLength) + " bytes";
          },
          [](const InvalidUtf8& e) { return utf8_error_text(e.error); },
          [](const NonZeroPadding& e) {
            // Shown as a decimal number, not as a character: byte 0x41 appears as `65`.
            return "Unexpected non-0 padding byte `" + std::to_string(unsigned{e.byte}) + "`";
          },
          [](const MissingDescriptor&) {
            return std::string("File descriptor not in the given FD index");
          },
          [](const SignatureMismatch& e) {
            // Only the received side goes through signature_text; the expected side is inserted as
            // it stands. Receiving "ss" where "s" was expected gives "got `(ss)`, expected `s`".
            return "Signature mismatch: got `" + signature_text(e.received) + "`, expected `" +
                   e.expected + "`";
          },
          [](const OutOfBounds&) { return std::string("Out of bounds range specified"); },
          [](const DepthExceeded& e) { return depth_text(e.limit); },
          [](const InvalidSignature&) { return std::string("Invalid signature"); },
          [](const EmptyStructure&) {
            return std::string("Attempted to create an empty structure");
          },
          [](const InvalidObjectPath&) { return std::string("Invalid object path"); },
      },
      error);
}

std::string utf8_error_text(const dbus::Utf8Error& error) {
  // Zero is a marker here, not a length: the input stopped in the middle of a sequence, so there
  // is no count of bad bytes to print. With valid_up_to 5 the text ends in "from index 5", the
  // first byte after the valid part.
  if (error.error_len == 0) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(error.error_len) + " bytes from index " +
         std::to_string(error.valid_up_to);
}

}  // namespace ctl::bus_errors
