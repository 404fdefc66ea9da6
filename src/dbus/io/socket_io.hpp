// Reading and writing a connected bus socket by plain system calls. Reads use
// recvmsg so that descriptors a peer passes along are taken and closed
// instead of piling up in our table.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "bus_errors/bus_error.hpp"
#include "common/result.hpp"

namespace ctl::dbus {

// Writes all of bytes, waiting for room when the socket is non-blocking.
Result<Done, BusError> write_all(int fd, std::string_view bytes);

// One read into buffer. 0 means end of stream. On a non-blocking socket with
// nothing to read, returns would_block.
struct ReadOutcome {
  std::size_t bytes = 0;
  bool would_block = false;
};
Result<ReadOutcome, BusError> read_some(int fd, std::span<std::uint8_t> buffer);

// Blocks until fd is readable (or has hung up); fails with the system error
// of a wait that cannot be made.
Result<Done, BusError> wait_readable(int fd);

}  // namespace ctl::dbus
