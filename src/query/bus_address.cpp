/*
 * Chooses the bus address; secure_getenv yields null for a privileged process as for an unset
 * variable.
 */
#include "query/bus_address.hpp"

#include <cstdlib>

#include "dbus/utf8.hpp"

namespace ctl::query {

std::string system_bus_address() {
  const char* value = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (value == nullptr || !dbus::check_utf8(value)) return kDefaultSystemBusAddress;
  return value;
}

}  // namespace ctl::query
