// The client side of the authentication dialogue, as a state machine over
// lines: it is given each line the server sends and says what to send next.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dbus/wire_error.hpp"
#include "dbus/protocol.hpp"
#include "common/result.hpp"

namespace ctl::dbus {

// The length of the first complete line in buffered (through its "\r\n"),
// nullopt when no line feed has arrived yet. A line feed without a carriage
// return before it, or more than kMaxAuthLine bytes without a line feed, is
// a handshake failure.
common::Result<std::optional<std::size_t>, WireError> find_auth_line(std::string_view buffered);

class AuthClient {
 public:
  // euid: sent as the EXTERNAL identity. offer_unix_fd: whether the transport
  // can pass descriptors. expected_guid: the address's guid, as written.
  AuthClient(unsigned euid, bool offer_unix_fd, std::optional<std::string> expected_guid);

  // The first bytes to send: a NUL byte, then "AUTH EXTERNAL <hex euid>\r\n".
  std::string start() const;

  struct Send {
    std::string bytes;  // send these, then wait for the next line
  };
  struct Begin {
    std::string bytes;  // "BEGIN\r\n": send it; messages may follow at once
    std::string server_guid;
    bool unix_fd = false;
  };
  // line: one whole line as received, its "\r\n" included.
  common::Result<std::variant<Send, Begin>, WireError> on_line(std::string_view line);

 private:
  enum class State { WaitingForOk, WaitingForAgreeUnixFd, Finished };
  unsigned euid_;
  bool offer_unix_fd_;
  std::optional<std::string> expected_guid_;
  State state_ = State::WaitingForOk;
  std::string server_guid_;
};

}  // namespace ctl::dbus
