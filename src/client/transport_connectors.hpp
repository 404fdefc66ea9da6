// One connector per transport, behind connect_transport; not for use elsewhere.
#pragma once

#include "client/transport.hpp"

namespace ctl::dbus {

Result<Stream, BusError> connect_unix(const Address& address);
Result<Stream, BusError> connect_unixexec(const Address& address);
Result<Stream, BusError> connect_tcp(const Address& address);
Result<Stream, BusError> connect_nonce_tcp(const Address& address);

// The failure of connecting to address, for every transport.
inline BusError connect_error(const Address& address, IoFailure failure) {
  return bus_error::SocketConnect{address, std::move(failure)};
}

}  // namespace ctl::dbus
