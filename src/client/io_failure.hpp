// An I/O failure: a system call's error number, or a failure the client
// itself noticed, each kind with what its text needs. Worded in bus_errors,
// by a visit that does not compile without a case for every kind.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace ctl::client {

// The nonce a nonce-tcp server expects as the first bytes on the socket.
inline constexpr std::size_t kNonceLength = 16;

namespace io_fault {
struct System {  // a system call failed with this errno value
  int error = 0;
  bool operator==(const System&) const = default;
};
struct EndBeforeMessage {  // the stream ended between messages
  bool operator==(const EndBeforeMessage&) const = default;
};
struct EndInsideMessage {  // the stream ended part-way through a message
  bool operator==(const EndInsideMessage&) const = default;
};
struct WroteNothing {  // a write accepted no byte
  bool operator==(const WroteNothing&) const = default;
};
struct ConnectionClosed {  // the connection ended before the answer came
  bool operator==(const ConnectionClosed&) const = default;
};
struct ListenOnlyAddress {  // a `dir` or `tmpdir` unix address
  bool operator==(const ListenOnlyAddress&) const = default;
};
struct ShortNonceFile {  // the nonce file holds fewer than kNonceLength bytes
  bool operator==(const ShortNonceFile&) const = default;
};
struct IbusNamedNoAddress {  // `ibus address` printed another ibus address
  bool operator==(const IbusNamedNoAddress&) const = default;
};
struct Resolver {  // getaddrinfo failed with this EAI_* code
  int error = 0;
  bool operator==(const Resolver&) const = default;
};
struct Reactor {  // the reactor's own description of its failure
  std::string text;
  bool operator==(const Reactor&) const = default;
};
}  // namespace io_fault

using IoFailure =
    std::variant<io_fault::System, io_fault::EndBeforeMessage, io_fault::EndInsideMessage,
                 io_fault::WroteNothing, io_fault::ConnectionClosed, io_fault::ListenOnlyAddress,
                 io_fault::ShortNonceFile, io_fault::IbusNamedNoAddress, io_fault::Resolver,
                 io_fault::Reactor>;

}  // namespace ctl::client
