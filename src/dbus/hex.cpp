#include "dbus/hex.hpp"

#include <cstddef>
#include <cstdint>

#include "dbus/utf8.hpp"

namespace ctl::dbus {
namespace {

// The whole UTF-8 character that starts at text[i], so that a bad digit outside
// ASCII is shown as the character the peer sent rather than as a lone byte.
std::string_view character_at(std::string_view text, std::size_t i) {
  const int width = utf8_sequence_width(static_cast<std::uint8_t>(text[i]));
  return text.substr(i, width > 0 ? static_cast<std::size_t>(width) : 1);
}

}  // namespace

void append_hex_byte(std::string& out, std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) append_hex_byte(out, static_cast<std::uint8_t>(c));
  return out;
}

common::Result<std::string, HexError> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return common::fail(HexError(hex_error::OddLength{}));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (std::size_t k = i; k < i + 2; ++k) {
      const int digit = hex_digit_value(text[k]);
      if (digit < 0) {
        return common::fail(
            HexError(hex_error::InvalidCharacter{std::string(character_at(text, k)), k}));
      }
      value = value * 16 + digit;
    }
    out += static_cast<char>(value);
  }
  return out;
}

}  // namespace ctl::dbus
