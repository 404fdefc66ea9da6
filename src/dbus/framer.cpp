/*
 * Keeps one malloc'd buffer whose live bytes run from begin_ to end_, and cuts lines or messages
 * off its front. The caller asks next_line() or next() first, and on nullopt reads into spare()
 * and reports the count with commit(). The span from spare() must be filled before any other call,
 * since growing, sliding or handing over moves the buffer.
 */
#include "dbus/framer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/allocation.hpp"
#include "dbus/auth.hpp"
#include "dbus/message.hpp"

namespace ctl::dbus {
namespace {
// Enough for a whole small reply in one read.
constexpr std::size_t kMinRead = 4096;
}  // namespace

Framer::Framer(Framer&& other) noexcept { *this = std::move(other); }

Framer& Framer::operator=(Framer&& other) noexcept {
  // Swapping leaves this object's former buffer with other, whose destructor then frees it.
  std::swap(buf_, other.buf_);
  std::swap(capacity_, other.capacity_);
  std::swap(begin_, other.begin_);
  std::swap(end_, other.end_);
  std::swap(expected_, other.expected_);
  return *this;
}

Framer::~Framer() { std::free(buf_); }

void Framer::make_room(std::size_t wanted) {
  if (capacity_ - end_ >= wanted) return;
  // Slide the unfinished message to the front before growing.
  if (begin_ > 0) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (capacity_ - end_ >= wanted) return;
  }
  capacity_ = end_ + wanted;
  buf_ = static_cast<std::uint8_t*>(common::checked_realloc(buf_, capacity_));
}

std::span<std::uint8_t> Framer::spare() {
  const std::size_t have = end_ - begin_;
  std::size_t want = kMinRead;
  // For a 10000-byte message with 4096 bytes in, want is 4096; with 8192 in, it is the missing
  // 1808. The buffer then ends exactly where the message does, and next() can hand it over
  // uncopied.
  if (expected_ > have) {
    // Grow geometrically with what has arrived, up to what is still missing.
    want = std::min(expected_ - have, std::max(kMinRead, have));
  }
  make_room(want);
  return {buf_ + end_, capacity_ - end_};
}

void Framer::commit(std::size_t n) { end_ += n; }

common::Result<std::optional<std::string>, WireError> Framer::next_line() {
  const std::string_view buffered(reinterpret_cast<const char*>(buf_) + begin_, end_ - begin_);
  auto length = find_auth_line(buffered);
  if (!length) return common::fail(std::move(length).error());
  if (!*length) return std::optional<std::string>();
  std::optional<std::string> line(buffered.substr(0, **length));
  begin_ += **length;
  // Back at offset 0, a message that follows can take the handover path in next().
  if (begin_ == end_) begin_ = end_ = 0;
  return line;
}

common::Result<std::optional<MessageBytes>, WireError> Framer::next() {
  const std::size_t have = end_ - begin_;
  if (expected_ == 0) {
    if (have < kFixedHeaderSize) return std::optional<MessageBytes>();
    auto length = message_length({buf_ + begin_, kFixedHeaderSize});
    if (!length) return common::fail(std::move(length).error());
    // Remembered until the message is complete, so the header is measured once and spare() knows
    // how much is missing.
    expected_ = *length;
  }
  if (have < expected_) return std::optional<MessageBytes>();

  std::optional<MessageBytes> message;
  if (begin_ == 0 && end_ == expected_) {
    // The usual case: the buffer holds exactly one message; hand it over.
    message.emplace(buf_, expected_);
    buf_ = nullptr;
    capacity_ = end_ = 0;
  } else {
    auto* copy = static_cast<std::uint8_t*>(common::checked_realloc(nullptr, expected_));
    std::memcpy(copy, buf_ + begin_, expected_);
    message.emplace(copy, expected_);
    begin_ += expected_;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  expected_ = 0;
  return message;
}

}  // namespace ctl::dbus
