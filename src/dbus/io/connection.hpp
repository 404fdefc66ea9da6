// A connection to a message bus: connected, authenticated and greeted with
// Hello, then kept read by a background reader on the run time's workers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus_errors/bus_error.hpp"
#include "common/result.hpp"
#include "dbus/address.hpp"
#include "dbus/message.hpp"
#include "dbus/message_bytes.hpp"
#include "runtime/runtime.hpp"

namespace ctl::dbus {

// A received message; header's views point into bytes.
struct Reply {
  MessageBytes bytes;
  Header header;
};

class Connection {
 public:
  // Blocks the calling thread until the bus has answered Hello, or failed.
  static Result<std::unique_ptr<Connection>, BusError> open(Runtime& runtime,
                                                            const Address& address);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& unique_name() const { return unique_name_; }

  // Sends call and waits, without a time limit, for the METHOD_RETURN or
  // ERROR whose REPLY_SERIAL answers it. Returns either as it came; fails
  // when the call cannot be written or the connection ends first.
  Result<Reply, BusError> call(const MethodCall& call);

  struct Shared;

 private:
  Connection(std::shared_ptr<Shared> shared, std::string unique_name, SerialCounter serials);

  std::shared_ptr<Shared> shared_;
  std::string unique_name_;
  SerialCounter serials_;
};

}  // namespace ctl::dbus
