// The one receive buffer of a connection: it cuts the incoming byte stream
// into the authentication dialogue's lines, then into whole messages. Pure:
// the caller reads into spare() and reports how much arrived with commit().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "dbus/wire_error.hpp"
#include "dbus/message_bytes.hpp"

namespace ctl::dbus {

class Framer {
 public:
  Framer() = default;
  Framer(Framer&& other) noexcept;
  Framer& operator=(Framer&& other) noexcept;
  Framer(const Framer&) = delete;
  Framer& operator=(const Framer&) = delete;
  ~Framer();

  // Room for the next read. It grows with what has arrived, never to a size
  // a header merely declares: a peer that announces a huge message and sends
  // little costs us little.
  std::span<std::uint8_t> spare();
  void commit(std::size_t n);

  // The next whole line of the authentication dialogue, "\r\n" included;
  // nullopt when more bytes are needed. Checked as find_auth_line does.
  common::Result<std::optional<std::string>, WireError> next_line();

  // The next whole message, nullopt when more bytes are needed, or the
  // verdict on a fixed header that breaks the limits.
  common::Result<std::optional<MessageBytes>, WireError> next();

  // Whether some bytes of an unfinished message have arrived.
  bool mid_message() const { return end_ > begin_; }

 private:
  void make_room(std::size_t wanted);

  std::uint8_t* buf_ = nullptr;  // malloc'd, capacity_ bytes
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;     // first byte of the current message
  std::size_t end_ = 0;       // end of the bytes received
  std::size_t expected_ = 0;  // the current message's length once its header is in
};

}  // namespace ctl::dbus
