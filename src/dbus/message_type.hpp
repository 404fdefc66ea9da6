// The type byte of a message header.
#pragma once

#include <cstdint>

namespace ctl::dbus {

// A received header may carry a type byte outside these; such a message is
// checked and then ignored.
enum class MessageType : std::uint8_t {
  MethodCall = 1,
  MethodReturn = 2,
  Error = 3,
  Signal = 4,
};

}  // namespace ctl::dbus
