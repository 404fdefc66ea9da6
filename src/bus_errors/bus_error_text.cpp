#include "bus_errors/bus_error_text.hpp"

#include <cstring>
#include <string>

#include "common/result.hpp"

namespace ctl {
namespace {

// strerror_r comes in two shapes: the GNU one returns the text (which need not
// be in buf), the XSI one returns 0 and fills buf. Which one we get depends on
// the feature macros, so both are handled by overloading on the return type.
[[maybe_unused]] std::string strerror_result(const char* text, const char*, int) {
  return text;
}
[[maybe_unused]] std::string strerror_result(int rc, const char* buf, int errnum) {
  if (rc != 0) return "Unknown error " + std::to_string(errnum);
  return buf;
}

std::string system_error_text(int errnum) {
  char buf[256] = {};
  return strerror_result(strerror_r(errnum, buf, sizeof buf), buf, errnum);
}

std::string depth_text(serial::DepthLimit limit) {
  switch (limit) {
    case serial::DepthLimit::Structures:
      return "Maximum allowed depth for structures in encoding was exceeded";
    case serial::DepthLimit::Arrays:
      return "Maximum allowed depth for arrays in encoding was exceeded";
    case serial::DepthLimit::Containers:
      break;
  }
  return "Maximum allowed depth for containers in encoding was exceeded";
}

}  // namespace

// Texts from outside (server lines, error names and messages) go in as they
// came, control characters and line breaks included.
std::string bus_error_text(const BusError& error) {
  using namespace bus_error;
  return std::visit(
      overloaded{
          [](const BadAddress& e) { return "address error: " + e.message; },
          [](const SocketConnect& e) {
            return "Failed to connect to address `" + address_text(e.address) +
                   "`: " + io_failure_text(e.failure);
          },
          [](const InputOutput& e) { return "I/O error: " + io_failure_text(e.failure); },
          [](const Handshake& e) { return "D-Bus handshake failed: " + e.message; },
          [](const InvalidGuid&) { return std::string("Invalid GUID"); },
          [](const ErrorReply& e) { return e.name + ": " + e.message.value_or("no details"); },
          [](const NamelessErrorReply&) { return std::string("Invalid D-Bus method reply"); },
          [](const BodyDecoding& e) { return serial_error_text(e.failure); },
          [](const OtherFailure& e) { return e.message; },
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

std::string io_failure_text(const IoFailure& failure) {
  if (failure.os_error == 0) return failure.message;
  return system_error_text(failure.os_error) + " (os error " + std::to_string(failure.os_error) +
         ")";
}

std::string serial_error_text(const SerialError& error) {
  using namespace serial;
  return std::visit(
      overloaded{
          [](const DecoderMessage& e) { return e.text; },
          [](const InputOutput& e) { return io_failure_text(e.failure); },
          [](const IncorrectType&) { return std::string("incorrect type"); },
          [](const InvalidUtf8& e) { return utf8_error_text(e.error); },
          [](const NonZeroPadding& e) {
            return "Unexpected non-0 padding byte `" + std::to_string(unsigned{e.byte}) + "`";
          },
          [](const MissingDescriptor&) {
            return std::string("File descriptor not in the given FD index");
          },
          [](const SignatureMismatch& e) {
            return "Signature mismatch: got `" + signature_text(e.received) + "`, expected " +
                   e.expected;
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

std::string utf8_error_text(const Utf8Error& error) {
  if (error.error_len == 0) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(error.error_len) + " bytes from index " +
         std::to_string(error.valid_up_to);
}

}  // namespace ctl
