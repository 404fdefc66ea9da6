// Double arithmetic rounded as IEEE 754 double precision says, on every host.
//
// Where doubles live in the x87's 80-bit registers (32-bit x86 without SSE2),
// the compiler rounds a conversion, a quotient or a product to double only
// when it happens to store it, if ever: a figure computed from it can then
// differ from the same figure on any other host (29 of 100 gave 29% instead
// of 28%). Each function below returns its result rounded once, to nearest
// even, as a double; the figures the report shows are computed with them.
#pragma once

#include <cstdint>

namespace ctl::common {

double to_double(std::uint64_t value);
double divide(double dividend, double divisor);
double multiply(double a, double b);

}  // namespace ctl::common
