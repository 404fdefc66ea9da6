// The bytes of one received message, in the buffer they were read into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>

namespace ctl::dbus {

// Owns a malloc'd block, so the framer can grow its read buffer with realloc
// (which moves a large block by remapping, not copying) and hand the block
// over whole.
class MessageBytes {
 public:
  MessageBytes() = default;
  MessageBytes(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  MessageBytes(MessageBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MessageBytes& operator=(MessageBytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  MessageBytes(const MessageBytes&) = delete;
  MessageBytes& operator=(const MessageBytes&) = delete;
  ~MessageBytes() { std::free(data_); }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace ctl::dbus
