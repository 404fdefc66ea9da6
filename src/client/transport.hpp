// Opening the byte stream an address names. Blocking: run it on a thread of
// the blocking pool.
#pragma once

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "dbus/address.hpp"
#include "client/bus_error.hpp"

namespace ctl::dbus {

struct Stream {
  UniqueFd fd;
  bool can_pass_fds = false;  // unix-domain sockets only
};

// Connects exactly where the address says: one attempt, no time limit, no
// fallback to another address. An `ibus` address must be resolved first.
Result<Stream, BusError> connect_transport(const Address& address);

// Runs `ibus address` from the search path and parses its trimmed output as
// the real address.
Result<Address, BusError> resolve_ibus();

}  // namespace ctl::dbus
