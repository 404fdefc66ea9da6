// One connector per transport, behind connect_transport; not for use elsewhere.
#pragma once

#include "client/transport.hpp"

namespace ctl::client {

common::Result<Stream, BusError> connect_unix(const dbus::Address& address);
common::Result<Stream, BusError> connect_unixexec(const dbus::Address& address);
common::Result<Stream, BusError> connect_tcp(const dbus::Address& address);
common::Result<Stream, BusError> connect_nonce_tcp(const dbus::Address& address);

// The failure of connecting to address, for every transport.
inline BusError connect_error(const dbus::Address& address, IoFailure failure) {
  return bus_error::SocketConnect{address, std::move(failure)};
}

}  // namespace ctl::client
