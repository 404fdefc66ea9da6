// Hexadecimal digits, as the address escapes and the authentication lines use them.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ctl::dbus {

// The value of one hex digit of either case, or -1.
int hex_digit_value(char c);

// Each byte as two lower-case hex digits.
std::string hex_encode(std::string_view bytes);

// The bytes that text spells in hex digits of either case. The failure is the
// reason, as the authentication dialogue reports it: "Odd number of digits",
// or "Invalid character 'c' at position n" (n counts bytes from 0).
Result<std::string, std::string> hex_decode(std::string_view text);

}  // namespace ctl::dbus
