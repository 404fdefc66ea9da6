// The fuzz input as one message whose declared body length fits it: the
// fuzzer then spends its time on the header fields and the body rather than
// on matching lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ctl::fuzz {

inline std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at, bool big_endian) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = v << 8 | b[at + (big_endian ? k : 3 - k)];
  return v;
}

// The input in the given byte order with its body length set so that the
// message ends where the input ends; nullopt when the input is shorter than
// the fixed header and the field array it declares.
inline std::optional<std::vector<std::uint8_t>> fitted_message(std::span<const std::uint8_t> input,
                                                                bool big_endian) {
  if (input.size() < 16) return std::nullopt;
  std::vector<std::uint8_t> message(input.begin(), input.end());
  message[0] = big_endian ? 'B' : 'l';
  const std::uint64_t fields_end = (16 + std::uint64_t{get_u32(input, 12, big_endian)} + 7) / 8 * 8;
  if (fields_end > message.size()) return std::nullopt;
  const auto body_length = static_cast<std::uint32_t>(message.size() - fields_end);
  for (int k = 0; k < 4; ++k) {
    message[4 + (big_endian ? 3 - k : k)] = static_cast<std::uint8_t>(body_length >> (8 * k));
  }
  return message;
}

}  // namespace ctl::fuzz
