/*
 * Validates UTF-8 in one forward pass, stepping over ASCII eight bytes at a time and checking
 * longer sequences by the width and second-byte range their lead byte allows. A break is reported
 * at the offset where its sequence starts.
 */
#include "dbus/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ctl::dbus {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The allowed range of the second byte of a 3- or 4-byte sequence, which
// rules out overlong forms, surrogates and code points above U+10FFFF.
bool second_byte_ok(std::uint8_t first, std::uint8_t second) {
  switch (first) {
    // E0 80 would encode a code point below U+0800, which fits two bytes; ED A0 would begin the
    // surrogates at U+D800.
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

}  // namespace

int utf8_sequence_width(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 could start only overlong forms, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

common::Result<common::Done, Utf8Error> check_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    if (size - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const int width = utf8_sequence_width(first);
    if (width == 0) return common::fail(Utf8Error{i, 1});
    for (int k = 1; k < width; ++k) {
      if (i + k >= size) return common::fail(Utf8Error{i, 0});
      const std::uint8_t b = bytes[i + k];
      const bool ok = k == 1 ? second_byte_ok(first, b) : is_continuation(b);
      // k is the number of bytes accepted so far: E2 82 41 reports length 2, while E2 82 at the
      // end of the text reports 0.
      if (!ok) return common::fail(Utf8Error{i, static_cast<std::size_t>(k)});
    }
    i += width;
  }
  return common::Done{};
}

}  // namespace ctl::dbus
