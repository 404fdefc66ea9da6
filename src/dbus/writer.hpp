// Marshals the few D-Bus values we send, little-endian, into a growing
// buffer. Alignment is counted from the buffer's first byte, which is the
// message's first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ctl::dbus {

class Writer {
 public:
  std::size_t size() const { return bytes_.size(); }
  void reserve(std::size_t n) { bytes_.reserve(n); }
  void align(std::size_t n);
  void byte(std::uint8_t v) { bytes_.push_back(v); }
  void u32(std::uint32_t v);
  // Overwrites a UINT32 written earlier, e.g. a length known only later.
  void patch_u32(std::size_t offset, std::uint32_t v);
  // The text must be valid UTF-8 without NUL, as all our constants are.
  void string(std::string_view s);
  // At most 255 bytes of a valid signature.
  void signature(std::string_view s);
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace ctl::dbus
