// The start of a bus connection on a blocking socket: authentication, then
// Hello and its answer.
#pragma once

#include <string>

#include "bus_errors/bus_error.hpp"
#include "common/result.hpp"
#include "dbus/address.hpp"
#include "dbus/framer.hpp"
#include "dbus/message.hpp"

namespace ctl::dbus {

// Reads until framer yields one whole message. End of stream before any of
// it is "failed to read from socket"; inside it, "failed to receive message".
Result<MessageBytes, BusError> read_message_blocking(int fd, Framer& framer);

// Authenticates on fd and says Hello; returns the unique name the bus gave
// us. Bytes read past the handshake are left in framer.
Result<std::string, BusError> authenticate_and_hello(int fd, bool can_pass_fds,
                                                     const Address& address,
                                                     SerialCounter& serials, Framer& framer);

}  // namespace ctl::dbus
