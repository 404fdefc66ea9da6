// Number texts shared by the report and property texts. The append_ forms
// write into a string the caller is building, with no string of their own.
#pragma once

#include <cstdint>
#include <string>

namespace ctl::common {

// Plain decimal digits: no sign, separators, padding or leading zeros.
void append_decimal(std::string& out, std::uint64_t value);
std::string decimal_text(std::uint64_t value);

// The exact value of x rounded to `decimals` places, ties to even, with all
// integer digits and never an exponent. "NaN" whatever its sign; "inf" and
// "-inf"; any other value with the sign bit set, negative zero included,
// keeps its minus sign even when every digit is zero.
void append_fixed(std::string& out, double x, int decimals);
std::string fixed_text(double x, int decimals);

}  // namespace ctl::common
