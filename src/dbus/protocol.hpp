// The D-Bus protocol's vocabulary, each fact once: type codes and what the
// marshalling rules say about them, the header's bytes, field codes, flags,
// message types, and the limits every conforming peer keeps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ctl::dbus {

// ---- Type codes ----

// The type codes of a signature. Struct and DictEntry are the opening
// brackets; kStructEnd and kDictEntryEnd close them.
enum class Type : char {
  Byte = 'y',
  Boolean = 'b',
  Int16 = 'n',
  Uint16 = 'q',
  Int32 = 'i',
  Uint32 = 'u',
  Int64 = 'x',
  Uint64 = 't',
  Double = 'd',
  String = 's',
  ObjectPath = 'o',
  Signature = 'g',
  UnixFd = 'h',
  Array = 'a',
  Struct = '(',
  DictEntry = '{',
  Variant = 'v',
};
inline constexpr char kStructEnd = ')';
inline constexpr char kDictEntryEnd = '}';

// Signatures are texts: a code as the character it is written as.
constexpr char code(Type type) {
  return static_cast<char>(type);
}

// The types a dict entry's key may have: the fixed types and the three
// string-like ones.
constexpr bool is_basic(char c) {
  switch (static_cast<Type>(c)) {
    case Type::Byte:
    case Type::Boolean:
    case Type::Int16:
    case Type::Uint16:
    case Type::Int32:
    case Type::Uint32:
    case Type::Int64:
    case Type::Uint64:
    case Type::Double:
    case Type::UnixFd:
    case Type::String:
    case Type::ObjectPath:
    case Type::Signature:
      return true;
    default:
      return false;
  }
}

// Where a value of the type starts on the wire: fixed types at a multiple of
// their size, strings and arrays at their 4-byte length, structures and dict
// entries at 8, signatures and variants at their 1-byte length.
constexpr std::size_t alignment_of(char c) {
  switch (static_cast<Type>(c)) {
    case Type::Int16:
    case Type::Uint16:
      return 2;
    case Type::Boolean:
    case Type::Int32:
    case Type::Uint32:
    case Type::UnixFd:
    case Type::String:
    case Type::ObjectPath:
    case Type::Array:
      return 4;
    case Type::Int64:
    case Type::Uint64:
    case Type::Double:
    case Type::Struct:
    case Type::DictEntry:
      return 8;
    default:
      return 1;  // Byte, Signature, Variant
  }
}

// ---- The fixed header ----

// Endianness, message type, flags, version, body length, serial, and the
// length of the header-field array.
inline constexpr std::size_t kFixedHeaderSize = 16;
inline constexpr std::uint8_t kLittleEndian = 'l';
inline constexpr std::uint8_t kBigEndian = 'B';
inline constexpr std::uint8_t kProtocolVersion = 1;

// A received header may carry a type byte outside these; such a message is
// checked and then ignored. Type 0 is INVALID, not unknown: a message of that
// type breaks the format.
inline constexpr std::uint8_t kInvalidMessageType = 0;
enum class MessageType : std::uint8_t {
  MethodCall = 1,
  MethodReturn = 2,
  Error = 3,
  Signal = 4,
};

// The flags byte; unknown flags are ignored.
namespace message_flag {
inline constexpr std::uint8_t kNoReplyExpected = 0x1;
inline constexpr std::uint8_t kNoAutoStart = 0x2;
inline constexpr std::uint8_t kAllowInteractiveAuthorization = 0x4;
}  // namespace message_flag

// The codes of the header fields; a field with another code is skipped.
enum class HeaderField : std::uint8_t {
  Path = 1,
  Interface = 2,
  Member = 3,
  ErrorName = 4,
  ReplySerial = 5,
  Destination = 6,
  Sender = 7,
  Signature = 8,
  UnixFds = 9,
};
inline constexpr std::uint8_t kLastKnownField = static_cast<std::uint8_t>(HeaderField::UnixFds);

// ---- Limits ----

// 2^27: the longest message, header, padding and body together.
inline constexpr std::size_t kMaxMessageSize = 134217728;
// 2^26: the longest array, in bytes, padding before the first element excluded.
inline constexpr std::uint32_t kMaxArrayLength = 67108864;
// 255: a signature's length travels in one byte.
inline constexpr std::size_t kMaxSignatureLength = 255;
// 32 each: the nesting allowed in one signature. Dict entries count as
// structures, since they are marshalled as structures.
inline constexpr int kMaxArrayDepth = 32;
inline constexpr int kMaxStructDepth = 32;
// 64: the deepest nesting of containers in a message, variants included.
inline constexpr int kMaxContainerDepth = 64;
// 255: the longest bus, interface or member name.
inline constexpr std::size_t kMaxNameLength = 255;

// The protocol sets no limit on an authentication line; this client does, so
// that a server cannot make it buffer without end. A real server's lines are
// a few dozen bytes.
inline constexpr std::size_t kMaxAuthLine = 16384;

}  // namespace ctl::dbus
