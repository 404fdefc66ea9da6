// These cases come out differently where doubles are computed in the x87's
// 80-bit registers unless each result is rounded once to double: they fail
// there without the care double_arithmetic.cpp takes, and pass on any host
// that rounds as IEEE 754 says.
#include "common/double_arithmetic.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <limits>

namespace ctl::common {
namespace {

TEST(DoubleArithmetic, ConvertsRoundingToNearestEven) {
  const struct {
    std::uint64_t value;
    double rounded;
  } cases[] = {
      {9007199254740993u, 0x1p53},                   // 2^53 + 1: a tie, down to even
      {9007199254740995u, 0x1.0000000000002p53},     // 2^53 + 3: a tie, up to even
      {9223372036854776832u, 0x1p63},                // 2^63 + 2^10: a tie, down to even
      {9223372036854776833u, 0x1.0000000000001p63},  // just above it
      {18446744073709551615u, 0x1p64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::to_double(c.value), c.rounded)
        << c.value << ": " << std::hexfloat << common::to_double(c.value);
  }
}

TEST(DoubleArithmetic, QuotientsAndProductsAreRoundedOnce) {
  // Rounded first to the x87's 64-bit significand, then to double, each of
  // these ends one unit in the last place away from the correct result.
  const struct {
    double a, b, quotient;
  } quotients[] = {
      {8844184270970656.0, 7979684930192654.0, 0x1.1bbc021c58e59p+0},
      {7561480177908242.0, 7252915559222584.0, 0x1.0ae421f6e727bp+0},
      {5149366747453353.0, 7888267188255319.0, 0x1.4e3a3d0cbfbe5p-1},
  };
  for (const auto& c : quotients) {
    EXPECT_EQ(common::divide(c.a, c.b), c.quotient) << std::hexfloat << common::divide(c.a, c.b);
  }
  const struct {
    double a, b, product;
  } products[] = {
      {8146025864402923.0, 8594805395478231.0, 0x1.b9d8ebd322a15p+105},
      {8167399328257666.0, 7217297784655602.0, 0x1.74014af10ac5dp+105},
      {4893872534604893.0, 8127624143163663.0, 0x1.f609c13ea81efp+104},
  };
  for (const auto& c : products) {
    EXPECT_EQ(common::multiply(c.a, c.b), c.product) << std::hexfloat << common::multiply(c.a, c.b);
  }
}

TEST(DoubleArithmetic, LeavesTheHostsOwnPrecisionAsItWas) {
  (void)common::divide(1.0, 3.0);
  (void)common::multiply(1.0, 3.0);
  // Where long double keeps more than a double's 53 bits, it still does.
  if (std::numeric_limits<long double>::digits >= 64) {
    volatile long double one = 1.0L;
    volatile long double tiny = 0x1p-60L;
    EXPECT_NE(one + tiny, one);
  }
}

}  // namespace
}  // namespace ctl::common
