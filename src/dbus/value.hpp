// A typed D-Bus value as decoded from a message. Texts are views into the
// message's bytes, so a Value must not outlive the message it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "dbus/protocol.hpp"

namespace ctl::dbus {

struct Value {
  Type type = Type::Byte;
  // This value's complete type, e.g. "u", "as", "a{sv}", "(ii)", "v".
  std::string_view signature;
  // BYTE, BOOLEAN (0 or 1), the integers and UNIX_FD index, sign-extended or
  // zero-extended to 64 bits; DOUBLE as its bit pattern.
  std::uint64_t bits = 0;
  // STRING, OBJECT_PATH and SIGNATURE content.
  std::string_view text;
  // ARRAY elements, STRUCT fields, DICT_ENTRY key and value, VARIANT content.
  std::vector<Value> items;
  // ARRAY elements that were checked but not kept (see Reader's value budget).
  std::size_t omitted = 0;

  std::uint64_t as_u64() const { return bits; }
  std::int64_t as_i64() const { return static_cast<std::int64_t>(bits); }
  double as_double() const {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }
};

}  // namespace ctl::dbus
