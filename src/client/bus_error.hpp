// The client's failure value: every failure the wire notices, and those only
// the client meets (a system call, the ibus program, the reactor). Flat, so
// that the tool words each kind in one exhaustive visit, and a new kind on
// either side does not build without its sentence.
#pragma once

#include <variant>

#include "dbus/address.hpp"
#include "client/io_failure.hpp"
#include "dbus/wire_error.hpp"

namespace ctl::client {

// Why `ibus address` gave no address to parse.
namespace ibus_fault {
struct NotStarted {
  int os_error = 0;
  bool operator==(const NotStarted&) const = default;
};
struct Failed {
  int wait_status = 0;
  bool operator==(const Failed&) const = default;
};
struct OutputNotUtf8 {
  dbus::Utf8Error error;
  bool operator==(const OutputNotUtf8&) const = default;
};
}  // namespace ibus_fault
using IbusFailure =
    std::variant<ibus_fault::NotStarted, ibus_fault::Failed, ibus_fault::OutputNotUtf8>;

namespace bus_error {
struct IbusAddress {
  IbusFailure failure;
  bool operator==(const IbusAddress&) const = default;
};
struct SocketConnect {
  dbus::Address address;
  IoFailure failure;
  bool operator==(const SocketConnect&) const = default;
};
struct InputOutput {
  IoFailure failure;
  bool operator==(const InputOutput&) const = default;
};
struct InvalidUniqueName {  // what Hello returned is no unique name
  bool operator==(const InvalidUniqueName&) const = default;
};
}  // namespace bus_error

namespace detail {
template <class Wire, class... Client>
struct Widened;
template <class... Wire, class... Client>
struct Widened<std::variant<Wire...>, Client...> {
  using type = std::variant<Wire..., Client...>;
};
}  // namespace detail

using BusError = detail::Widened<dbus::WireError, bus_error::IbusAddress, bus_error::SocketConnect,
                                 bus_error::InputOutput, bus_error::InvalidUniqueName>::type;

// The same failure, as the client hands it on.
inline BusError widen(dbus::WireError error) {
  return std::visit([](auto&& kind) { return BusError(std::move(kind)); }, std::move(error));
}

}  // namespace ctl::client
