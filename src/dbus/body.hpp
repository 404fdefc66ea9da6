// Decoding of message bodies against their signature.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "dbus/wire_error.hpp"
#include "dbus/message.hpp"
#include "dbus/value.hpp"

namespace ctl::dbus {

// Every argument of the body, by the header's SIGNATURE. Breaches of the
// marshalling rules are BodyDecoding; bytes left over after the last
// argument are ExcessData.
common::Result<std::vector<Value>, WireError> decode_body(const Header& header,
                                                          std::span<const std::uint8_t> message);

// One entry of an a{sv} dictionary: the key, and what its variant holds (a
// variant inside the variant stays a Value of type Variant).
struct Property {
  std::string_view name;
  Value value;
};

// The body of signature exactly "a{sv}", checked whole in one pass, keeping
// only the entries named in wanted: each once, in the order of its first
// appearance, with its last value, and at most kPropertyValueBudget Values
// built for each, so that a reply's size never multiplies in memory. Any
// other signature is a signature mismatch expecting "a{sv}".
inline constexpr std::size_t kPropertyValueBudget = 4096;
common::Result<std::vector<Property>, WireError> decode_property_dict(
    const Header& header, std::span<const std::uint8_t> message,
    std::span<const std::string_view> wanted);

// The body read as one string from its start, whatever signature it
// declares: the message text of an error reply. nullopt when it does not
// start with a well-formed string.
std::optional<std::string_view> leading_string(const Header& header,
                                               std::span<const std::uint8_t> message);

}  // namespace ctl::dbus
