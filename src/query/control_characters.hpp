// The control characters that never reach the terminal as they are.
#pragma once

#include <cstddef>
#include <string_view>

namespace ctl::query {

// The length of the control character (Unicode category Cc: U+0000..U+001F,
// U+007F..U+009F) that starts at text[i] of valid UTF-8; 0 when none does.
// C0 controls and DEL are one byte; C1 controls are C2 80..C2 9F.
inline std::size_t control_character_length(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x20 || b == 0x7F) return 1;
  if (b == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace ctl::query
