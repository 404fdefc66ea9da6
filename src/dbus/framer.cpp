#include "dbus/framer.hpp"

#include <algorithm>
#include <cstring>

#include "dbus/message.hpp"

namespace ctl::dbus {
namespace {
// Enough for a whole small reply in one read.
constexpr std::size_t kMinRead = 4096;
}  // namespace

void Framer::make_room(std::size_t wanted) {
  if (buf_.size() - end_ >= wanted) return;
  // Slide the unfinished message to the front before growing.
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    if (buf_.size() - end_ >= wanted) return;
  }
  buf_.resize(end_ + wanted);
}

std::span<std::uint8_t> Framer::spare() {
  const std::size_t have = end_ - begin_;
  std::size_t want = kMinRead;
  if (expected_ > have) {
    // Grow geometrically with what has arrived, up to what is still missing.
    want = std::min(expected_ - have, std::max(kMinRead, have));
  }
  make_room(want);
  return {buf_.data() + end_, buf_.size() - end_};
}

void Framer::commit(std::size_t n) { end_ += n; }

void Framer::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  make_room(bytes.size());
  std::memcpy(buf_.data() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

Result<std::optional<std::vector<std::uint8_t>>, BusError> Framer::next() {
  const std::size_t have = end_ - begin_;
  if (expected_ == 0) {
    if (have < kFixedHeaderSize) return std::optional<std::vector<std::uint8_t>>();
    auto length = message_length({buf_.data() + begin_, kFixedHeaderSize});
    if (!length) return fail(std::move(length).error());
    expected_ = *length;
  }
  if (have < expected_) return std::optional<std::vector<std::uint8_t>>();

  std::vector<std::uint8_t> message;
  if (begin_ == 0 && end_ == expected_) {
    // The usual case: the buffer holds exactly one message; hand it over.
    buf_.resize(expected_);
    message.swap(buf_);
    end_ = 0;
  } else {
    message.assign(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
                   buf_.begin() + static_cast<std::ptrdiff_t>(begin_ + expected_));
    begin_ += expected_;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  expected_ = 0;
  return std::optional<std::vector<std::uint8_t>>(std::move(message));
}

}  // namespace ctl::dbus
