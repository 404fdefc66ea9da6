/*
 * Checks signature validation, the length of the first complete type and the display form of a
 * signature, each against a table of cases. Validation results pass through verdict, which turns
 * them into an optional error, so that valid signatures and the different breaches can be compared
 * in the same way. The helper repeat builds the deeply nested signatures that sit on either side
 * of the depth limits.
 */
#include "dbus/signature.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bus_errors/bus_error_text.hpp"
#include "wire_builder.hpp"

namespace ctl::dbus {
namespace {

using test::decoding;
using test::kOk;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// No value means the signature is valid, which the accepting test compares with kOk; otherwise the
// error of check_signature is passed on.
std::optional<MarshalError> verdict(std::string_view sig) {
  auto valid = check_signature(sig);
  if (valid) return std::nullopt;
  return valid.error();
}

// Array and structure depth are counted apart: 32 arrays around 32 structures pass, although that
// nests 64 containers. The length limit includes 255 bytes itself, and several complete types in a
// row are valid too.
TEST(CheckSignature, AcceptsWhatTheProtocolAllows) {
  const std::string cases[] = {
      "",
      "ybnqiuxtdsogh",
      "v",
      "as",
      "aai",
      "a{sv}",
      "a{s(ia{yv})}",
      "((i)(s))",
      "a{sv}a{sv}",
      std::string(255, 'y'),
      repeat("a", 32) + "i",
      repeat("(", 32) + "i" + repeat(")", 32),
      repeat("a", 32) + repeat("(", 32) + "i" + repeat(")", 32),
      // A dict entry counts as a structure: 31 structures around it make 32.
      repeat("(", 31) + "a{si}" + repeat(")", 31),
  };
  for (const auto& sig : cases) EXPECT_EQ(verdict(sig), kOk) << sig;
}

// The depth cases go one step past 32 and expect the error to name the limit that was crossed. An
// empty structure has an error of its own, even as an array's element. The NUL case passes its
// length of 3, since the literal alone would stop at the NUL and leave the valid signature i.
TEST(CheckSignature, NamesEachBreach) {
  const struct {
    const char* why;
    std::string sig;
    std::optional<MarshalError> expected;
  } cases[] = {
      {"longer than 255 bytes", std::string(256, 'y'), marshal::InvalidSignature{}},
      {"an array without element type", "a", marshal::InvalidSignature{}},
      {"an unknown type code", "iz", marshal::InvalidSignature{}},
      {"the STRUCT type code itself", "r", marshal::InvalidSignature{}},
      {"the DICT_ENTRY type code itself", "e", marshal::InvalidSignature{}},
      {"a NUL byte", std::string("i\0i", 3), marshal::InvalidSignature{}},
      {"an unclosed structure", "(ii", marshal::InvalidSignature{}},
      {"a closing parenthesis alone", "i)", marshal::InvalidSignature{}},
      {"a dict entry outside an array", "{sv}", marshal::InvalidSignature{}},
      {"a variant as dict key", "a{vs}", marshal::InvalidSignature{}},
      {"a structure as dict key", "a{(i)s}", marshal::InvalidSignature{}},
      {"a dict entry without value", "a{s}", marshal::InvalidSignature{}},
      {"a dict entry with three types", "a{sss}", marshal::InvalidSignature{}},
      {"an unclosed dict entry", "a{sv", marshal::InvalidSignature{}},
      {"a dict entry that ends at its brace", "a{", marshal::InvalidSignature{}},
      {"an empty structure", "()", marshal::EmptyStructure{}},
      {"an array of empty structures", "a()", marshal::EmptyStructure{}},
      {"33 nested arrays", repeat("a", 33) + "i", marshal::DepthExceeded{marshal::DepthLimit::Arrays}},
      {"33 nested structures", repeat("(", 33) + "i" + repeat(")", 33),
       marshal::DepthExceeded{marshal::DepthLimit::Structures}},
      {"a dict entry inside 32 structures", repeat("(", 32) + "a{si}" + repeat(")", 32),
       marshal::DepthExceeded{marshal::DepthLimit::Structures}},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.sig), c.expected) << c.why;
}

// An array takes in its element type, so aai is 3, and a bracketed type runs to its matching
// bracket: (i(s))u gives 6, not the 5 of the inner one. What follows the first type does not
// count.
TEST(CompleteTypeLength, SpansTheFirstCompleteType) {
  const struct {
    std::string_view sig;
    std::size_t length;
  } cases[] = {
      {"", 0}, {"i", 1}, {"ii", 1}, {"v", 1}, {"aai", 3}, {"a{sv}i", 5}, {"(i(s))u", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_type_length(c.sig), c.length) << c.sig;
}

// Parentheses are added only around more than one complete type, so (ss) is not wrapped twice, and
// ss and (ss) read the same. a{sv} is a single type and stays bare, while sa{sv} is two.
TEST(SignatureText, ShowsSeveralTypesAsOneStructure) {
  const struct {
    std::string_view sig;
    std::string_view text;
  } cases[] = {
      {"", ""},       {"a{sv}", "a{sv}"}, {"a{ss}", "a{ss}"},
      {"ss", "(ss)"}, {"(ss)", "(ss)"},   {"sa{sv}", "(sa{sv})"},
  };
  for (const auto& c : cases) EXPECT_EQ(bus_errors::signature_text(c.sig), c.text) << c.sig;
}

}  // namespace
}  // namespace ctl::dbus
