#include "common/number_text.hpp"

#include <charconv>
#include <cmath>

namespace ctl {

std::string decimal_text(std::uint64_t value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

std::string fixed_text(double x, int decimals) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // to_chars with a precision rounds the exact binary value correctly, an
  // exact tie to even, and writes "-" for every value with the sign bit set.
  // The largest double has 309 integer digits.
  char buf[400];
  const auto result =
      std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  return std::string(buf, result.ptr);
}

}  // namespace ctl
