// The bus error an ERROR message stands for.
#pragma once

#include <cstdint>
#include <span>

#include "dbus/wire_error.hpp"
#include "dbus/message.hpp"

namespace ctl::dbus {

// ErrorReply with the ERROR_NAME and the body's leading string, if any;
// NamelessErrorReply when the message names no error.
WireError error_reply(const Header& header, std::span<const std::uint8_t> message);

}  // namespace ctl::dbus
