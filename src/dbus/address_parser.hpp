// Parsing of one D-Bus server address, with every check in a fixed order.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "dbus/wire_error.hpp"
#include "dbus/address.hpp"

namespace ctl::dbus {

// BadAddress with its message, or InvalidGuid.
common::Result<Address, WireError> parse_address(std::string_view text);

// The bytes that may stand unescaped in a value by the D-Bus address rules;
// every other byte is written "%" and two hex digits.
bool is_optionally_escaped(char c);

// Whether text is a GUID as an address may carry one: 32 hex digits, or a
// hyphenated UUID, bare, in braces or after "urn:uuid:".
bool is_valid_guid(std::string_view text);

// Whether two valid GUIDs, in any of their forms, spell the same digits
// (either case).
bool same_guid(std::string_view a, std::string_view b);

}  // namespace ctl::dbus
