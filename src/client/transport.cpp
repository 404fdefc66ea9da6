// Which connector opens the stream an address names.
#include "client/transport.hpp"

#include "client/transport_connectors.hpp"

namespace ctl::dbus {

Result<Stream, BusError> connect_transport(const Address& address) {
  switch (address.transport) {
    case Transport::Unix: return connect_unix(address);
    case Transport::Unixexec: return connect_unixexec(address);
    case Transport::Tcp: return connect_tcp(address);
    case Transport::NonceTcp: return connect_nonce_tcp(address);
    case Transport::Ibus: break;
  }
  // `ibus address` printed another ibus address: there is still no socket.
  return fail(connect_error(address, IoFailure::of(IoFault::IbusNamedNoAddress)));
}

}  // namespace ctl::dbus
