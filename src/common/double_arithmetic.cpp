#include "common/double_arithmetic.hpp"

namespace ctl::common {

#if defined(__i386__) && !defined(__SSE2_MATH__)

namespace {

// The x87 rounds the significand of every result to the width its precision
// control says: 64 bits by default, then a second time to 53 bits when the
// result is stored as a double. That double rounding differs from one
// rounding in rare cases; with the control at 53 bits the quotient or
// product is rounded once, and storing it only narrows the exponent. (A
// result below the smallest normal double is still rounded twice, far below
// anything the report shows with two decimals.)
//
// The operands go through volatile variables loaded after the control is
// set, and the result through one stored before it is restored: the
// "memory" clobbers keep the arithmetic between the two.
class DoublePrecision {
 public:
  DoublePrecision() {
    asm volatile("fnstcw %0" : "=m"(saved_) : : "memory");
    const std::uint16_t double_precision = (saved_ & ~kPrecisionControl) | kPrecision53;
    asm volatile("fldcw %0" : : "m"(double_precision) : "memory");
  }
  ~DoublePrecision() { asm volatile("fldcw %0" : : "m"(saved_) : "memory"); }
  DoublePrecision(const DoublePrecision&) = delete;
  DoublePrecision& operator=(const DoublePrecision&) = delete;

 private:
  static constexpr std::uint16_t kPrecisionControl = 0x0300;
  static constexpr std::uint16_t kPrecision53 = 0x0200;
  std::uint16_t saved_;
};

}  // namespace

// The integer is loaded exactly; storing it rounds it once.
double to_double(std::uint64_t value) {
  volatile double rounded = static_cast<double>(value);
  return rounded;
}

double divide(double dividend, double divisor) {
  volatile double a = dividend, b = divisor, quotient;
  {
    DoublePrecision precision;
    quotient = a / b;
  }
  return quotient;
}

double multiply(double a, double b) {
  volatile double x = a, y = b, product;
  {
    DoublePrecision precision;
    product = x * y;
  }
  return product;
}

#else

// Every other host computes in double precision itself.
double to_double(std::uint64_t value) {
  return static_cast<double>(value);
}
double divide(double dividend, double divisor) {
  return dividend / divisor;
}
double multiply(double a, double b) {
  return a * b;
}

#endif

}  // namespace ctl::common
