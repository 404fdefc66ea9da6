#include "dbus/hex.hpp"

#include <cstddef>
#include <cstdint>

namespace ctl::dbus {
namespace {

// The whole UTF-8 character that starts at text[i], so that a bad digit outside
// ASCII is shown as the character the peer sent rather than as a lone byte.
std::string_view character_at(std::string_view text, std::size_t i) {
  const auto lead = static_cast<std::uint8_t>(text[i]);
  std::size_t width = 1;
  if (lead >= 0xF0) {
    width = 4;
  } else if (lead >= 0xE0) {
    width = 3;
  } else if (lead >= 0xC0) {
    width = 2;
  }
  return text.substr(i, width);
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<std::string, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(std::string("Odd number of digits"));
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (std::size_t k = i; k < i + 2; ++k) {
      const int digit = hex_digit_value(text[k]);
      if (digit < 0) {
        return fail("Invalid character '" + std::string(character_at(text, k)) + "' at position " +
                    std::to_string(k));
      }
      value = value * 16 + digit;
    }
    out += static_cast<char>(value);
  }
  return out;
}

}  // namespace ctl::dbus
