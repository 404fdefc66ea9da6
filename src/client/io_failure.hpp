// An I/O failure: a system error number, or a failure the client itself
// noticed, named by its kind. Its text is made in bus_errors, whose switch
// does not compile without a case for every kind.
#pragma once

#include <string>

namespace ctl::client {

enum class IoFault {
  System,              // code: the errno value
  EndBeforeMessage,    // the stream ended between messages
  EndInsideMessage,    // the stream ended part-way through a message
  WroteNothing,        // a write accepted no byte
  ConnectionClosed,    // the connection ended before the answer came
  ListenOnlyAddress,   // a `dir` or `tmpdir` unix address
  ShortNonceFile,      // the nonce file holds fewer than 16 bytes
  IbusNamedNoAddress,  // `ibus address` printed another ibus address
  Resolver,            // code: the getaddrinfo error (EAI_*)
  Reactor,             // text: the reactor's own description of its failure
};

struct IoFailure {
  IoFault fault = IoFault::System;
  int code = 0;
  std::string text;

  static IoFailure system(int errnum) { return {IoFault::System, errnum, {}}; }
  static IoFailure of(IoFault fault) { return {fault, 0, {}}; }
  static IoFailure resolver(int eai) { return {IoFault::Resolver, eai, {}}; }
  static IoFailure reactor(std::string text) { return {IoFault::Reactor, 0, std::move(text)}; }

  bool operator==(const IoFailure&) const = default;
};

}  // namespace ctl::client
