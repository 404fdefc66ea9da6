// Opening the byte stream an address names. Blocking: run it on a thread of
// the blocking pool.
#pragma once

#include "common/result.hpp"
#include "common/unique_fd.hpp"
#include "dbus/address.hpp"
#include "client/bus_error.hpp"

namespace ctl::client {

struct Stream {
  common::UniqueFd fd;
  bool can_pass_fds = false;  // unix-domain sockets only
};

// Connects exactly where the address says: one attempt, no time limit, no
// fallback to another address. An `ibus` address must be resolved first.
common::Result<Stream, BusError> connect_transport(const dbus::Address& address);

// Runs `ibus address` from the search path and parses its trimmed output as
// the real address.
common::Result<dbus::Address, BusError> resolve_ibus();

}  // namespace ctl::client
