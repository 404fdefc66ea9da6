// One function per transport; connect_transport picks among them.
#pragma once

#include "dbus/io/transport.hpp"

namespace ctl::dbus {

Result<Stream, BusError> connect_unix(const Address& address);
Result<Stream, BusError> connect_unixexec(const Address& address);
Result<Stream, BusError> connect_tcp(const Address& address);
Result<Stream, BusError> connect_nonce_tcp(const Address& address);

}  // namespace ctl::dbus
