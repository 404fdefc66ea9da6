// Hexadecimal digits, as the address escapes and the authentication lines use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace ctl::dbus {

// The value of one hex digit of either case, or -1. Inline: the GUID checks
// call it for each of their 64 digits.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// byte as two lower-case hex digits, appended to out.
void append_hex_byte(std::string& out, std::uint8_t byte);

// Each byte as two lower-case hex digits.
std::string hex_encode(std::string_view bytes);

// Why a text is no hex spelling of bytes.
namespace hex_error {
struct OddLength {
  bool operator==(const OddLength&) const = default;
};
struct InvalidCharacter {   // found where a digit belongs:
  std::string character;    // the whole UTF-8 character
  std::size_t position = 0; // its first byte's index from 0
  bool operator==(const InvalidCharacter&) const = default;
};
}  // namespace hex_error
using HexError = std::variant<hex_error::OddLength, hex_error::InvalidCharacter>;

// The bytes that text spells in hex digits of either case.
common::Result<std::string, HexError> hex_decode(std::string_view text);

}  // namespace ctl::dbus
