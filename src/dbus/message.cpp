#include "dbus/message.hpp"

#include <string>

#include "dbus/names.hpp"
#include "dbus/reader.hpp"
#include "dbus/writer.hpp"

namespace ctl::dbus {
namespace {

std::size_t padded_to_8(std::uint64_t n) {
  return static_cast<std::size_t>((n + 7) & ~7ULL);
}

// Reads one known header field's value into the header. False when the
// variant holds the wrong type or content the field does not allow.
bool read_known_field(Reader& r, HeaderField field, std::string_view type, Header& h) {
  const auto expect = [&](Type t) { return type.size() == 1 && type.front() == code(t); };
  switch (field) {
    case HeaderField::Path:
      if (!expect(Type::ObjectPath)) return false;
      h.path = r.object_path();
      return r.ok();
    case HeaderField::Interface:
      if (!expect(Type::String)) return false;
      h.interface = r.string();
      return r.ok() && is_valid_interface_name(*h.interface);
    case HeaderField::Member:
      if (!expect(Type::String)) return false;
      h.member = r.string();
      return r.ok() && is_valid_member_name(*h.member);
    case HeaderField::ErrorName:
      if (!expect(Type::String)) return false;
      h.error_name = r.string();
      return r.ok() && is_valid_error_name(*h.error_name);
    case HeaderField::ReplySerial:
      if (!expect(Type::Uint32)) return false;
      h.reply_serial = r.u32();
      return r.ok() && *h.reply_serial != 0;
    case HeaderField::Destination:
      if (!expect(Type::String)) return false;
      h.destination = r.string();
      return r.ok() && is_valid_bus_name(*h.destination);
    case HeaderField::Sender:
      if (!expect(Type::String)) return false;
      h.sender = r.string();
      return r.ok() && is_valid_bus_name(*h.sender);
    case HeaderField::Signature:
      if (!expect(Type::Signature)) return false;
      h.signature = r.signature();
      return r.ok();
    case HeaderField::UnixFds:
      if (!expect(Type::Uint32)) return false;
      h.unix_fds = r.u32();
      return r.ok();
  }
  return false;
}

bool has_required_fields(const Header& h) {
  switch (h.type) {
    case MessageType::MethodCall:
      return h.path && h.member;
    case MessageType::Signal:
      return h.path && h.interface && h.member;
    // ERROR_NAME is left to the caller, which reports an error reply without
    // one as a nameless error reply.
    case MessageType::MethodReturn:
    case MessageType::Error:
      return h.reply_serial.has_value();
    default:
      return true;  // unknown types are skipped by the caller
  }
}

}  // namespace

// How breaches of the message format map onto the verdicts:
//   IncorrectEndian  the first byte is neither 'l' nor 'B'.
//   ExcessData       the header-field array declares more than 2^26 bytes, the
//                    whole message more than 2^27, or the message holds bytes
//                    beyond its declared length.
//   ZeroSerial       the serial is 0.
//   MissingField     a field that a known message type requires is absent.
//   InvalidField     everything else: fewer than 16 bytes, fewer bytes than
//                    declared, a protocol version other than 1, message type 0
//                    (INVALID: not an unknown type to skip), and any header
//                    field array that does not decode cleanly (non-zero
//                    padding, lengths overrunning it, malformed or too deeply
//                    nested variants, field code 0, a known field twice, a
//                    known field of the wrong type or with invalid content,
//                    REPLY_SERIAL 0), or non-zero padding before the body.
// Unknown message types, flags and field codes are not breaches.
common::Result<std::size_t, WireError> message_length(std::span<const std::uint8_t> fixed_header) {
  if (fixed_header.size() < kFixedHeaderSize) return common::fail(wire_error::InvalidField{});
  const std::uint8_t endian = fixed_header[0];
  if (endian != kLittleEndian && endian != kBigEndian)
    return common::fail(wire_error::IncorrectEndian{});
  Reader r(fixed_header, endian == kBigEndian, 4, kFixedHeaderSize);
  const std::uint64_t body_length = r.u32();
  r.u32();  // serial
  const std::uint64_t fields_length = r.u32();
  if (fields_length > kMaxArrayLength) return common::fail(wire_error::ExcessData{});
  // 64-bit sums: neither declared length can wrap them.
  const std::uint64_t total = padded_to_8(kFixedHeaderSize + fields_length) + body_length;
  if (total > kMaxMessageSize) return common::fail(wire_error::ExcessData{});
  return static_cast<std::size_t>(total);
}

bool is_answer_to(const Header& header, std::uint32_t serial) {
  const bool is_reply =
      header.type == MessageType::MethodReturn || header.type == MessageType::Error;
  return is_reply && header.reply_serial == serial;
}

common::Result<Header, WireError> parse_header(std::span<const std::uint8_t> message) {
  auto length = message_length(message);
  if (!length) return common::fail(std::move(length.error()));
  if (message.size() < *length) return common::fail(wire_error::InvalidField{});
  if (message.size() > *length) return common::fail(wire_error::ExcessData{});

  Header h;
  h.big_endian = message[0] == kBigEndian;
  h.type = static_cast<MessageType>(message[1]);
  h.flags = message[2];
  if (message[3] != kProtocolVersion) return common::fail(wire_error::InvalidField{});
  if (message[1] == kInvalidMessageType) return common::fail(wire_error::InvalidField{});
  Reader fixed(message, h.big_endian, 4, kFixedHeaderSize);
  h.body_length = fixed.u32();
  h.serial = fixed.u32();
  const std::uint32_t fields_length = fixed.u32();
  if (h.serial == 0) return common::fail(wire_error::ZeroSerial{});

  const std::size_t fields_end = kFixedHeaderSize + fields_length;
  h.body_offset = padded_to_8(fields_end);
  // No known field holds a UNIX_FD, and an unknown one is skipped: an index
  // there points at nothing we read, and the count it would be checked
  // against (UNIX_FDS) may come later in the array. Any index goes.
  Reader r(message, h.big_endian, kFixedHeaderSize, fields_end, kAnyDescriptorIndex);
  unsigned seen = 0;
  // The array of (BYTE, VARIANT) structures, bounded by its declared length.
  while (r.ok() && !r.at_end()) {
    r.align(8);
    const std::uint8_t code = r.byte();
    const std::string_view type = r.variant_signature();
    if (!r.ok()) break;
    if (code == 0) return common::fail(wire_error::InvalidField{});
    if (code > kLastKnownField) {
      r.value(type, kDepthInEntryVariant, nullptr);  // skipped, but it must still be well formed
      continue;
    }
    if (seen & (1u << code)) return common::fail(wire_error::InvalidField{});
    seen |= 1u << code;
    if (!read_known_field(r, HeaderField{code}, type, h))
      return common::fail(wire_error::InvalidField{});
  }
  if (!r.ok()) return common::fail(wire_error::InvalidField{});
  for (std::size_t i = fields_end; i < h.body_offset; ++i) {
    if (message[i] != 0) return common::fail(wire_error::InvalidField{});
  }
  if (!has_required_fields(h)) return common::fail(wire_error::MissingField{});
  return h;
}

std::vector<std::uint8_t> encode_method_call(const MethodCall& call, std::uint32_t serial) {
  Writer w;
  // Room for the whole message at once: each header field takes at most 7
  // bytes of padding, its code and signature (4), a length (4), its text and
  // a NUL; each argument at most 3 of padding, a length, its text and a NUL.
  std::size_t room = kFixedHeaderSize + 5 * 16 + call.path.size() + call.interface.size() +
                     call.member.size() + call.destination.size() + call.string_args.size() + 7;
  for (const std::string_view arg : call.string_args) room += 8 + arg.size();
  w.reserve(room);
  w.byte(kLittleEndian);
  w.byte(static_cast<std::uint8_t>(MessageType::MethodCall));
  w.byte(call.flags);
  w.byte(kProtocolVersion);
  w.u32(0);  // body length, patched below
  w.u32(serial);
  w.u32(0);  // header-field array length, patched below

  const auto field = [&w](HeaderField code, Type type, std::string_view value) {
    const char type_code = dbus::code(type);
    w.align(8);
    w.byte(static_cast<std::uint8_t>(code));
    w.signature(std::string_view(&type_code, 1));
    if (type == Type::Signature) {
      w.signature(value);
    } else {
      w.string(value);
    }
  };
  field(HeaderField::Path, Type::ObjectPath, call.path);
  if (!call.interface.empty()) field(HeaderField::Interface, Type::String, call.interface);
  field(HeaderField::Member, Type::String, call.member);
  if (!call.destination.empty()) field(HeaderField::Destination, Type::String, call.destination);
  // One 's' per argument; a signature holds at most 255 of them.
  const std::string signature(call.string_args.size(), code(Type::String));
  if (!signature.empty()) field(HeaderField::Signature, Type::Signature, signature);
  w.patch_u32(12, static_cast<std::uint32_t>(w.size() - kFixedHeaderSize));

  w.align(8);
  const std::size_t body_start = w.size();
  for (const std::string_view arg : call.string_args) w.string(arg);
  w.patch_u32(4, static_cast<std::uint32_t>(w.size() - body_start));
  return std::move(w).take();
}

}  // namespace ctl::dbus
