// Cuts the incoming byte stream into whole messages. Pure: the caller reads
// into spare() and reports how much arrived with commit().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bus_errors/bus_error.hpp"
#include "common/result.hpp"

namespace ctl::dbus {

class Framer {
 public:
  // Room for the next read. It grows with what has arrived, never to a size
  // a header merely declares: a peer that announces a huge message and sends
  // little costs us little.
  std::span<std::uint8_t> spare();
  void commit(std::size_t n);

  // Takes bytes that arrived before framing began (after the handshake).
  void feed(std::span<const std::uint8_t> bytes);

  // The next whole message, nullopt when more bytes are needed, or the
  // verdict on a fixed header that breaks the limits.
  Result<std::optional<std::vector<std::uint8_t>>, BusError> next();

  // Whether some bytes of an unfinished message have arrived.
  bool mid_message() const { return end_ > begin_; }

 private:
  void make_room(std::size_t wanted);

  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;  // first byte of the current message
  std::size_t end_ = 0;    // end of the bytes received
  std::size_t expected_ = 0;  // the current message's length once its header is in
};

}  // namespace ctl::dbus
