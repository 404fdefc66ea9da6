#include "common/number_text.hpp"

#include <charconv>
#include <cmath>

namespace ctl::common {

void append_decimal(std::string& out, std::uint64_t value) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

std::string decimal_text(std::uint64_t value) {
  std::string text;
  append_decimal(text, value);
  return text;
}

void append_fixed(std::string& out, double x, int decimals) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // to_chars with a precision rounds the exact binary value correctly, an
  // exact tie to even, and writes "-" for every value with the sign bit set.
  // The largest double has 309 integer digits.
  char buf[400];
  const auto result =
      std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  out.append(buf, result.ptr);
}

std::string fixed_text(double x, int decimals) {
  std::string text;
  append_fixed(text, x, decimals);
  return text;
}

}  // namespace ctl::common
