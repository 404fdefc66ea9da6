// A connection to a message bus: connected, authenticated and greeted with
// Hello, then kept read by a background reader on the threads that run the
// given I/O context. It prints nothing and ends nothing: every failure is a
// BusError for the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "client/bus_error.hpp"
#include "dbus/address.hpp"
#include "dbus/message.hpp"
#include "dbus/message_bytes.hpp"

namespace asio {
class io_context;
}  // namespace asio

namespace ctl::client {

// A received message; header's views point into bytes.
struct Reply {
  dbus::MessageBytes bytes;
  dbus::Header header;
};

class Connection {
 public:
  // Runs job on a thread that may block; false (and nothing run) when no
  // such thread could be had, and the caller then runs it itself.
  using RunBlocking = std::function<bool(std::function<void()>)>;

  // Blocks the calling thread until the bus has answered Hello, or failed.
  // Connecting and the handshake run through run_blocking; the reader runs
  // on io, which other threads must be running.
  static common::Result<std::unique_ptr<Connection>, BusError> open(asio::io_context& io,
                                                                    const RunBlocking& run_blocking,
                                                                    const dbus::Address& address);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The unique name the bus gave this connection in its answer to Hello.
  const std::string& unique_name() const { return unique_name_; }

  // Sends call and waits, without a time limit, for the METHOD_RETURN or
  // ERROR whose REPLY_SERIAL answers it. Returns either as it came; fails
  // when the call cannot be written or the connection ends first.
  common::Result<Reply, BusError> call(const dbus::MethodCall& call);

  struct Shared;

 private:
  Connection(std::shared_ptr<Shared> shared, std::string unique_name, dbus::SerialCounter serials);

  std::shared_ptr<Shared> shared_;
  std::string unique_name_;
  dbus::SerialCounter serials_;
};

}  // namespace ctl::client
