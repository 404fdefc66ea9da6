// Reading and writing a connected bus socket by plain system calls. Reads use
// recvmsg so that descriptors a peer passes along are taken and closed
// instead of piling up in our table.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "client/bus_error.hpp"
#include "dbus/framer.hpp"

namespace ctl::client {

// Writes all of bytes, waiting for room when the socket is non-blocking.
common::Result<common::Done, BusError> write_all(int fd, std::string_view bytes);

// What one read brought.
enum class Received {
  Bytes,       // some bytes, committed to the framer
  WouldBlock,  // nothing yet on a socket that does not block (or timed out)
  End,         // the peer closed the stream
};

// The one read helper: one read into framer's spare room, committed to it.
// The handshake and the background reader both receive through it.
common::Result<Received, BusError> receive(int fd, dbus::Framer& framer);

// receive, waiting for the socket while it has nothing: for the blocking
// start of a connection. Never WouldBlock.
common::Result<Received, BusError> receive_waiting(int fd, dbus::Framer& framer);

// What the connection was reading when the stream ended.
enum class Reading { AuthLines, Messages };

// The one place that says what an end of stream means: in the
// authentication dialogue the server hung up before it was done; after it,
// the stream ended between two messages or inside one.
BusError stream_end(Reading reading, const dbus::Framer& framer);

}  // namespace ctl::client
