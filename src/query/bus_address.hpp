// Where the system bus is.
#pragma once

#include <string>

namespace ctl::query {

inline constexpr const char* kDefaultSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";

// DBUS_SYSTEM_BUS_ADDRESS when it is set and valid UTF-8 (even if empty or
// malformed), otherwise the default. Read with secure_getenv: a program
// running with raised privileges must not let the caller's environment pick
// the bus (an address can name a program to start).
std::string system_bus_address();

}  // namespace ctl::query
