// The start of a bus connection on a blocking socket: authentication, then
// Hello and its answer.
#pragma once

#include <string>

#include "common/result.hpp"
#include "dbus/address.hpp"
#include "client/bus_error.hpp"
#include "dbus/framer.hpp"
#include "dbus/message.hpp"

namespace ctl::client {

// Authenticates on fd and says Hello; returns the unique name the bus gave
// us. framer is the connection's receive buffer from its first byte on:
// bytes read past Hello's answer are left in it for the reader.
common::Result<std::string, BusError> authenticate_and_hello(int fd, bool can_pass_fds,
                                                             const dbus::Address& address,
                                                             dbus::SerialCounter& serials,
                                                             dbus::Framer& framer);

}  // namespace ctl::client
