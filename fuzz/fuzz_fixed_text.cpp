// ctl::common::fixed_text against an exact reference of our own, for every double bit
// pattern the fuzzer finds: each whole 8 bytes of the input (a shorter tail is
// padded with zeros) is one pattern, checked with 0 and 2 decimals.
//
// The reference never uses floating point: a finite double is m * 2^e with
// integers m and e, so x * 10^N is m * 10^N * 2^e. For e >= 0 that is an
// integer, computed in decimal limbs; for e < 0 it is m * 10^N divided by
// 2^-e, rounded half to even on the exact remainder.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/number_text.hpp"

namespace {

// A non-negative integer in base 10^9 limbs, least significant first.
class Decimal {
 public:
  explicit Decimal(std::uint64_t v) {
    do {
      limbs_.push_back(static_cast<std::uint32_t>(v % kBase));
      v /= kBase;
    } while (v != 0);
  }
  void multiply(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (auto& limb : limbs_) {
      const std::uint64_t product = std::uint64_t{limb} * factor + carry;
      limb = static_cast<std::uint32_t>(product % kBase);
      carry = product / kBase;
    }
    while (carry != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }
  std::string text() const {
    std::string out = std::to_string(limbs_.back());
    for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
      const std::string part = std::to_string(limbs_[i]);
      out += std::string(9 - part.size(), '0') + part;
    }
    return out;
  }

 private:
  static constexpr std::uint64_t kBase = 1000000000;
  std::vector<std::uint32_t> limbs_;
};

std::string reference(std::uint64_t bits, int decimals) {
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7FF) {
    if (fraction != 0) return "NaN";
    return negative ? "-inf" : "inf";
  }
  // Subnormals have no implicit leading bit and the exponent of the smallest normals.
  const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
  const int e = (biased == 0 ? 1 : biased) - 1075;

  // m < 2^53, so m * 10^N stays below 2^60 for the N we check (0 and 2).
  std::uint64_t scaled = m;
  for (int i = 0; i < decimals; ++i) scaled *= 10;

  std::string digits;
  if (e >= 0) {
    Decimal n(scaled);
    // 2^29 at a time: a limb times 2^29 plus the carry still fits 64 bits.
    for (int left = e; left > 0; left -= 29)
      n.multiply(std::uint32_t{1} << (left < 29 ? left : 29));
    digits = n.text();
  } else {
    const int shift = -e;
    std::uint64_t q = 0;
    bool round_up = false;
    if (shift < 64) {
      q = scaled >> shift;
      const std::uint64_t r = scaled & ((std::uint64_t{1} << shift) - 1);
      const std::uint64_t half = std::uint64_t{1} << (shift - 1);
      round_up = r > half || (r == half && (q & 1) != 0);
    }
    // With shift >= 64 the quotient is 0 and the remainder, below 2^63, is
    // less than half of 2^shift: the result rounds down to 0.
    digits = std::to_string(q + (round_up ? 1 : 0));
  }

  // At least one integer digit, then the decimals after a point.
  const std::size_t width = static_cast<std::size_t>(decimals) + 1;
  if (digits.size() < width) digits = std::string(width - digits.size(), '0') + digits;
  std::string out = negative ? "-" : "";
  out.append(digits, 0, digits.size() - decimals);
  if (decimals > 0) out.append(".").append(digits, digits.size() - decimals);
  return out;
}

void check(std::uint64_t bits, int decimals) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  const std::string got = ctl::common::fixed_text(x, decimals);
  const std::string want = reference(bits, decimals);
  if (got == want) return;
  std::fprintf(stderr, "fixed_text(0x%016llx, %d) = \"%s\", exact: \"%s\"\n",
               static_cast<unsigned long long>(bits), decimals, got.c_str(), want.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at == 0 || at < size; at += 8) {
    std::uint8_t chunk[8] = {};
    if (at < size) std::memcpy(chunk, data + at, size - at < 8 ? size - at : 8);
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | chunk[i];  // little-endian
    check(bits, 0);
    check(bits, 2);
  }
  return 0;
}
