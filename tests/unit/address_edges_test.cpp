// The edges of the address grammar: which keys are program arguments, and
// the near misses of each GUID form.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dbus/address_parser.hpp"

namespace ctl::dbus {
namespace {

// Each row's keys are appended to one unixexec address, and the program name and the argument list
// are checked separately. The list stops at the first missing number: argv1, argv2, argv4, argv5
// and argv10 give {"a", "b"}, because argv3 is absent.
TEST(UnixexecArguments, Argv0NamesTheProgramAndArgv1OnTheArgumentsUpToTheFirstGap) {
  const struct {
    const char* name;
    std::string keys;
    // std::nullopt expects no argv0 at all, which differs from an empty one.
    std::optional<std::string> argv0;
    std::vector<std::string> args;
  } cases[] = {
      {"argv0 alone", "argv0=zero", "zero", {}},
      {"argv1 is an argument, not the program", "argv1=one", std::nullopt, {"one"}},
      {"both", "argv1=one,argv0=zero", "zero", {"one"}},
      {"numeric, not text, order",
       "argv10=ten,argv9=9,argv8=8,argv7=7,argv6=6,argv5=5,argv4=4,argv3=3,argv2=2,argv1=1",
       std::nullopt, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}},
      {"a leading zero is no argument", "argv01=x,argv00=y,argv1=one", std::nullopt, {"one"}},
      {"argv without a number is no argument", "argv=x,argvx=y,argv1x=z,xargv1=w", std::nullopt, {}},
      {"nothing after a gap", "argv0=zero,argv1=one,argv3=three", "zero", {"one"}},
      {"nothing without argv1", "argv2=b,argv3=c", std::nullopt, {}},
      {"nothing after a gap, however far", "argv1=a,argv2=b,argv4=d,argv5=e,argv10=j", std::nullopt,
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_address("unixexec:path=/bin/p," + c.keys);
    // Rows with keys such as argvx or argv01 must still parse, their odd keys merely left out.
    // ASSERT ends the test here because the lines below dereference the result.
    ASSERT_TRUE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed->argv0, c.argv0) << c.name;
    EXPECT_EQ(parsed->args, c.args) << c.name;
  }
}

TEST(Guid, NearMissesOfEachFormAreRefused) {
  const std::string uuid = "01234567-89ab-cdef-0123-456789abcdef";
  // The bool is the expected verdict. Some refused rows keep a valid form's length, so length
  // alone cannot decide: "urn:uid:0" has nine characters, as "urn:uuid:" has.
  std::vector<std::pair<std::string, bool>> cases = {
      {uuid, true},
      {"{" + uuid + "}", true},
      {"urn:uuid:" + uuid, true},
      {"{" + uuid, false},
      {uuid + "}", false},
      {"{" + uuid + ")", false},
      {"(" + uuid + "}", false},
      {"[" + uuid + "]", false},
      {"urn:uuid:{" + uuid + "}", false},
      {"{urn:uuid:" + uuid + "}", false},
      {"URN:UUID:" + uuid, false},
      {"urn:uid:0" + uuid, false},
      {"urn:uuid" + uuid + "0", false},
      {"xurn:uuid:" + uuid, false},
      {"01234567-89ab-cdef-0123-456789abcdefx", false},
      {"{01234567-89ab-cdef-0123-456789abcde}", false},
  };
  // Each hyphen moved one place either way, and each replaced by a digit.
  for (const std::size_t hyphen : {8u, 13u, 18u, 23u}) {
    std::string swapped = uuid;
    // For hyphen 8 this gives "0123456-789ab-...": length and hyphen count stay right, only the
    // position is wrong.
    std::swap(swapped[hyphen], swapped[hyphen - 1]);
    cases.emplace_back(swapped, false);
    swapped = uuid;
    std::swap(swapped[hyphen], swapped[hyphen + 1]);
    cases.emplace_back(swapped, false);
    std::string digit = uuid;
    // Still 36 characters and all digits hexadecimal, but one hyphen short.
    digit[hyphen] = '0';
    cases.emplace_back(digit, false);
    cases.emplace_back("{" + digit + "}", false);
  }
  // A non-hex character in each place of each form.
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphen places were covered above, which leaves 32 digits, each tried in three forms.
    if (uuid[i] == '-') continue;
    std::string bad = uuid;
    bad[i] = 'g';
    cases.emplace_back(bad, false);
    cases.emplace_back("{" + bad + "}", false);
    cases.emplace_back("urn:uuid:" + bad, false);
  }
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_guid(text), valid) << text;
}

// Every ordered pair is compared, each form with itself included, so a comparison that normalises
// only one side fails. Letter case, hyphens, braces and prefix must not matter.
TEST(Guid, TheSameGuidWhateverTheFormOnEitherSide) {
  const std::string forms[] = {
      "0123456789abcdef0123456789abcdef",
      "0123456789ABCDEF0123456789ABCDEF",
      "01234567-89ab-cdef-0123-456789abcdef",
      "{01234567-89ab-cdef-0123-456789abcdef}",
      "urn:uuid:01234567-89AB-CDEF-0123-456789abcdef",
  };
  for (const auto& a : forms) {
    for (const auto& b : forms) EXPECT_TRUE(same_guid(a, b)) << a << " / " << b;
    // One digit different, in the last place that is read.
    EXPECT_FALSE(same_guid(a, "urn:uuid:01234567-89ab-cdef-0123-456789abcdee")) << a;
    // Here the first digit differs, so a comparison that skips the start of the braced form is
    // caught too.
    EXPECT_FALSE(same_guid(a, "{11234567-89ab-cdef-0123-456789abcdef}")) << a;
  }
}

}  // namespace
}  // namespace ctl::dbus
