// Which connector opens the stream an address names.
#include "client/transport.hpp"

#include "client/transport_connectors.hpp"

namespace ctl::client {

common::Result<Stream, BusError> connect_transport(const dbus::Address& address) {
  switch (address.transport) {
    case dbus::Transport::Unix:
      return connect_unix(address);
    case dbus::Transport::Unixexec:
      return connect_unixexec(address);
    case dbus::Transport::Tcp:
      return connect_tcp(address);
    case dbus::Transport::NonceTcp:
      return connect_nonce_tcp(address);
    case dbus::Transport::Ibus:
      break;
  }
  // `ibus address` printed another ibus address: there is still no socket.
  return common::fail(connect_error(address, io_fault::IbusNamedNoAddress{}));
}

}  // namespace ctl::client
