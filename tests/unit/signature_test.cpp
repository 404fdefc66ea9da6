#include "dbus/signature.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bus_errors/bus_error_text.hpp"
#include "wire_builder.hpp"

namespace ctl::dbus {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string verdict(std::string_view sig) {
  const auto error = check_signature(sig);
  return error ? test::describe(*error) : "valid";
}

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
  for (const auto& sig : cases) EXPECT_EQ(verdict(sig), "valid") << sig;
}

TEST(CheckSignature, NamesEachBreach) {
  const struct {
    const char* why;
    std::string sig;
    std::string expected;
  } cases[] = {
      {"longer than 255 bytes", std::string(256, 'y'), "InvalidSignature"},
      {"an array without element type", "a", "InvalidSignature"},
      {"an unknown type code", "iz", "InvalidSignature"},
      {"the STRUCT type code itself", "r", "InvalidSignature"},
      {"the DICT_ENTRY type code itself", "e", "InvalidSignature"},
      {"a NUL byte", std::string("i\0i", 3), "InvalidSignature"},
      {"an unclosed structure", "(ii", "InvalidSignature"},
      {"a closing parenthesis alone", "i)", "InvalidSignature"},
      {"a dict entry outside an array", "{sv}", "InvalidSignature"},
      {"a variant as dict key", "a{vs}", "InvalidSignature"},
      {"a structure as dict key", "a{(i)s}", "InvalidSignature"},
      {"a dict entry without value", "a{s}", "InvalidSignature"},
      {"a dict entry with three types", "a{sss}", "InvalidSignature"},
      {"an unclosed dict entry", "a{sv", "InvalidSignature"},
      {"an empty structure", "()", "EmptyStructure"},
      {"an array of empty structures", "a()", "EmptyStructure"},
      {"33 nested arrays", repeat("a", 33) + "i", "DepthExceeded(Arrays)"},
      {"33 nested structures", repeat("(", 33) + "i" + repeat(")", 33),
       "DepthExceeded(Structures)"},
      {"a dict entry inside 32 structures", repeat("(", 32) + "a{si}" + repeat(")", 32),
       "DepthExceeded(Structures)"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.sig), c.expected) << c.why;
}

TEST(CompleteTypeLength, SpansTheFirstCompleteType) {
  const struct {
    std::string_view sig;
    std::size_t length;
  } cases[] = {
      {"", 0}, {"i", 1}, {"ii", 1}, {"v", 1}, {"aai", 3}, {"a{sv}i", 5}, {"(i(s))u", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(complete_type_length(c.sig), c.length) << c.sig;
}

TEST(SignatureText, ShowsSeveralTypesAsOneStructure) {
  const struct {
    std::string_view sig;
    std::string_view text;
  } cases[] = {
      {"", ""},       {"a{sv}", "a{sv}"}, {"a{ss}", "a{ss}"},
      {"ss", "(ss)"}, {"(ss)", "(ss)"},   {"sa{sv}", "(sa{sv})"},
  };
  for (const auto& c : cases) EXPECT_EQ(signature_text(c.sig), c.text) << c.sig;
}

}  // namespace
}  // namespace ctl::dbus
