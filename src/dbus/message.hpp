// D-Bus messages on the wire: framing, header checks and the messages we send.
// Pure functions over bytes; the connection layer moves the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "dbus/wire_error.hpp"
#include "dbus/protocol.hpp"

namespace ctl::dbus {

// The whole message's length as declared by its first 16 bytes, checked
// against the protocol's limits before anything else is read or allocated.
common::Result<std::size_t, WireError> message_length(std::span<const std::uint8_t> fixed_header);

struct Header {
  bool big_endian = false;
  MessageType type = MessageType::MethodCall;  // or an unknown type, to be ignored
  std::uint8_t flags = 0;
  std::uint32_t body_length = 0;
  std::uint32_t serial = 0;
  std::optional<std::string_view> path, interface, member, error_name, destination, sender;
  std::optional<std::uint32_t> reply_serial, unix_fds;
  std::string_view signature;  // empty when the field is absent
  std::size_t body_offset = 0;
};

// Checks a complete message's fixed header and header fields: known fields of
// the right type and valid content, unknown fields skipped, the fields each
// known message type needs present, zero padding up to the body.
common::Result<Header, WireError> parse_header(std::span<const std::uint8_t> message);

// Whether header is a METHOD_RETURN or an ERROR that answers the call sent
// with serial.
bool is_answer_to(const Header& header, std::uint32_t serial);

// A method call whose arguments are all strings: all we ever send.
struct MethodCall {
  std::string_view destination;
  std::string_view path;
  std::string_view interface;
  std::string_view member;
  std::vector<std::string_view> string_args;
  std::uint8_t flags = 0;
};

std::vector<std::uint8_t> encode_method_call(const MethodCall& call, std::uint32_t serial);

// Hands out serials for outgoing messages: 1, 2, 3 and on, distinct for the
// first 2^32 - 1 messages, far more than one run sends; past them it would
// wrap to 0, which the protocol forbids.
class SerialCounter {
 public:
  std::uint32_t take() { return next_++; }

 private:
  std::uint32_t next_ = 1;
};

}  // namespace ctl::dbus
