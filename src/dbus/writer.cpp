/*
 * Appends D-Bus values to one growing byte buffer; a string's length is an aligned UINT32, a
 * signature's a single byte, and neither counts the closing NUL.
 */
#include "dbus/writer.hpp"

namespace ctl::dbus {

void Writer::align(std::size_t n) {
  while (bytes_.size() % n != 0) bytes_.push_back(0);
}

void Writer::u32(std::uint32_t v) {
  align(4);
  bytes_.resize(bytes_.size() + 4);
  patch_u32(bytes_.size() - 4, v);
}

// Needs offset + 4 <= size(); 0x01020304 is stored as 04 03 02 01 on any host.
void Writer::patch_u32(std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void Writer::string(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  bytes_.push_back(0);
}

void Writer::signature(std::string_view s) {
  byte(static_cast<std::uint8_t>(s.size()));
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  bytes_.push_back(0);
}

}  // namespace ctl::dbus
