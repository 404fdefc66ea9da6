/*
 * Turns a received ERROR message into a failure value that owns its name and text, so it can
 * outlive the message bytes.
 */
#include "dbus/error_reply.hpp"

#include <string>

#include "dbus/body.hpp"

namespace ctl::dbus {

WireError error_reply(const Header& header, std::span<const std::uint8_t> message) {
  if (!header.error_name) return wire_error::NamelessErrorReply{};
  wire_error::ErrorReply reply{std::string(*header.error_name), std::nullopt};
  if (auto text = leading_string(header, message)) reply.message = std::string(*text);
  return reply;
}

}  // namespace ctl::dbus
