/*
 * Maps a message type to its name, as a view of a string literal, which stays valid for the whole
 * run.
 */
#include "bus_errors/bus_error_text.hpp"

namespace ctl::bus_errors {

std::string_view message_type_name(dbus::MessageType type) {
  switch (type) {
    case dbus::MessageType::MethodCall:
      return "MethodCall";
    case dbus::MessageType::MethodReturn:
      return "MethodReturn";
    case dbus::MessageType::Error:
      return "Error";
    case dbus::MessageType::Signal:
      return "Signal";
  }
  // Reached by values outside the four cases.
  return "Unknown";
}

}  // namespace ctl::bus_errors
