/*
 * These tests fix how an address text becomes a parsed address or one particular failure. One
 * table pairs rejected texts with the exact WireError; another prints accepted texts again through
 * address_text, so parsing and printing are checked together. A third test reads the parsed fields
 * directly, because a round trip could hide a mistake that both directions share. The guid tests
 * then exercise is_valid_guid and same_guid apart from any address.
 */
#include <gtest/gtest.h>

#include <string>

#include "bus_errors/bus_error_text.hpp"
#include "dbus/address_parser.hpp"

namespace ctl::dbus {
namespace {

// Wraps an address fault as a WireError. A bad guid is no address fault but its own alternative,
// wire_error::InvalidGuid, so the guid rows name that directly.
WireError bad(AddressFailure failure) {
  return wire_error::BadAddress{std::move(failure)};
}

struct Rejected {
  const char* why;
  std::string address;
  // Compared whole, so a payload counts too, such as the transport name in
  // UnsupportedTransport{"foo"}.
  WireError failure;
};

// Several rows break more than one rule, so the expected failure fixes the order of the checks.
// foo:bar lacks '=' and names an unknown transport, yet is Malformed; tcp:bind=x lacks host and
// port but reports bind. Escapes come before the meaning of a value: port=1%3 is IncompleteEscape,
// not InvalidPort. Reordering checks in the parser changes which error callers see.
TEST(ParseAddress, RejectsWithTheFirstFailingCheck) {
  const Rejected cases[] = {
      {"no colon", "x", bad(address_fault::Malformed{})},
      {"empty text", "", bad(address_fault::Malformed{})},
      {"empty transport name", ":path=/a", bad(address_fault::Malformed{})},
      {"pair without =", "unix:path", bad(address_fault::Malformed{})},
      {"empty key", "unix:=/a", bad(address_fault::Malformed{})},
      {"empty value", "unix:path=", bad(address_fault::Malformed{})},
      {"trailing comma", "unix:path=/a,", bad(address_fault::Malformed{})},
      {"key with a hyphen", "unix:pa-th=/a", bad(address_fault::Malformed{})},
      {"pairs are checked before the transport", "foo:bar", bad(address_fault::Malformed{})},
      {"guid is checked before the transport", "foo:guid=0123", wire_error::InvalidGuid{}},
      {"unknown transport", "foo:bar=1", bad(address_fault::UnsupportedTransport{"foo"})},
      {"unix without keys", "unix:", bad(address_fault::UnixKeyCount{})},
      {"unix with two keys", "unix:path=/a,abstract=b", bad(address_fault::UnixKeyCount{})},
      {"guid of 31 digits", "unix:path=/a,guid=0123456789abcdef0123456789abcde",
       wire_error::InvalidGuid{}},
      {"unixexec without path", "unixexec:argv0=x", bad(address_fault::UnixexecWithoutPath{})},
      {"bind comes first", "tcp:bind=x", bad(address_fault::BindUnsupported{})},
      {"tcp with bind", "tcp:host=h,port=1,bind=x", bad(address_fault::BindUnsupported{})},
      {"tcp without host", "tcp:port=1", bad(address_fault::TcpWithoutHost{})},
      {"tcp without port", "tcp:host=h", bad(address_fault::TcpWithoutPort{})},
      {"port too large", "tcp:host=h,port=70000", bad(address_fault::InvalidPort{})},
      {"port one past the limit", "tcp:host=h,port=65536", bad(address_fault::InvalidPort{})},
      {"negative port", "tcp:host=h,port=-1", bad(address_fault::InvalidPort{})},
      {"port with two plus signs", "tcp:host=h,port=++1", bad(address_fault::InvalidPort{})},
      {"port that is only a plus", "tcp:host=h,port=+", bad(address_fault::InvalidPort{})},
      {"unknown family", "tcp:host=h,port=1,family=ipx", bad(address_fault::InvalidFamily{"ipx"})},
      {"nonce-tcp without noncefile", "nonce-tcp:host=h,port=1",
       bad(address_fault::NonceTcpWithoutNoncefile{})},
      {"nonce-tcp shares the tcp checks", "nonce-tcp:noncefile=/n,host=h",
       bad(address_fault::TcpWithoutPort{})},
      {"escape cut short", "nonce-tcp:host=h,port=1,noncefile=/n%4",
       bad(address_fault::IncompleteEscape{})},
      {"escape with a non-hex digit", "nonce-tcp:host=h,port=1,noncefile=/n%g0",
       bad(address_fault::InvalidEscapeDigit{})},
      {"space in a nonce file path", "nonce-tcp:host=h,port=1,noncefile=/a b",
       bad(address_fault::InvalidCharacter{})},
      {"escapes are checked in every value", "unix:path=/a%2",
       bad(address_fault::IncompleteEscape{})},
      {"escapes in the host", "tcp:host=%zz,port=1", bad(address_fault::InvalidEscapeDigit{})},
      {"escape whose second digit is not hex", "unix:path=/a%4g",
       bad(address_fault::InvalidEscapeDigit{})},
      {"escapes in the unixexec path", "unixexec:path=/a%zz",
       bad(address_fault::InvalidEscapeDigit{})},
      {"escapes in argv0", "unixexec:path=/a,argv0=x%2", bad(address_fault::IncompleteEscape{})},
      {"escapes in an argument", "unixexec:path=/a,argv1=x,argv2=%g1",
       bad(address_fault::InvalidEscapeDigit{})},
      {"escapes in the port", "tcp:host=h,port=1%3", bad(address_fault::IncompleteEscape{})},
      {"escapes in the family", "tcp:host=h,port=1,family=ipv%34%",
       bad(address_fault::IncompleteEscape{})},
      {"port with a letter", "tcp:host=h,port=8o", bad(address_fault::InvalidPort{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto parsed = parse_address(c.address);
    // error() needs a failed result, so an address accepted by mistake ends the whole test here,
    // and later rows do not run.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.failure);
  }
}

struct Accepted {
  const char* why;
  std::string address;
  std::string text;  // address_text of the parsed address
};

// The printed form has its own key order, whatever the input order: tcp prints host, port, family;
// nonce-tcp puts noncefile first; a guid comes last. Values are decoded and then escaped afresh,
// so %41%2a becomes A* while a raw ~ becomes %7e. The port is printed as a number, which turns +80
// into 80. A gap ends the unixexec arguments: given argv1 and argv3 without argv2, argv3 is
// dropped.
TEST(ParseAddress, AcceptedAddressesReadBackCanonically) {
  const Accepted cases[] = {
      {"the default address", "unix:path=/var/run/dbus/system_bus_socket",
       "unix:path=/var/run/dbus/system_bus_socket"},
      {"a raw space in a path is shown escaped", "unix:path=/tmp/a b", "unix:path=/tmp/a%20b"},
      {"escapes are decoded, kept bytes shown plain", "unix:abstract=/x%41%2a",
       "unix:abstract=/xA*"},
      {"every kept byte, others in lower-case hex", "unix:dir=/x-_.*\\Z9~%C3%A9",
       "unix:dir=/x-_.*\\Z9%7e%c3%a9"},
      {"a semicolon belongs to the value", "unix:path=/a;unix:path=/b",
       "unix:path=/a%3bunix%3apath%3d/b"},
      {"the last of a repeated key wins", "unix:path=/a,path=/b", "unix:path=/b"},
      {"unknown keys are ignored", "unix:tmpdir=/tmp,runtime=yes", "unix:tmpdir=/tmp"},
      {"tcp with a plus sign and a family", "tcp:family=ipv6,port=+80,host=localhost",
       "tcp:host=localhost,port=80,family=ipv6"},
      {"port zero and an IPv6 host", "tcp:host=::1,port=0", "tcp:host=%3a%3a1,port=0"},
      {"nonce-tcp", "nonce-tcp:host=h,port=65535,noncefile=/tmp/n%2a",
       "nonce-tcp:noncefile=/tmp/n*,host=h,port=65535"},
      {"nonce-tcp with a family", "nonce-tcp:family=ipv4,noncefile=/n,port=1,host=h",
       "nonce-tcp:noncefile=/n,host=h,port=1,family=ipv4"},
      {"unixexec arguments in numeric order",
       "unixexec:path=/bin/sh,argv3=c,argv0=sh,argv2=b,argv1=a",
       "unixexec:path=/bin/sh,argv0=sh,argv1=a,argv2=b,argv3=c"},
      {"unixexec arguments up to the first gap, nothing renumbered",
       "unixexec:path=/bin/sh,argv0=zero,argv1=one,argv3=three",
       "unixexec:path=/bin/sh,argv0=zero,argv1=one"},
      {"ibus", "ibus:", "ibus:"},
      {"a guid is kept as written", "unix:path=/a,guid=0123456789ABCDEF0123456789abcdef",
       "unix:path=/a,guid=0123456789ABCDEF0123456789abcdef"},
      {"a braced UUID is kept as written",
       "tcp:guid={01234567-89ab-cdef-0123-456789abcdef},host=h,port=1",
       "tcp:host=h,port=1,guid={01234567-89ab-cdef-0123-456789abcdef}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto parsed = parse_address(c.address);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(bus_errors::address_text(*parsed), c.text);
  }
}

// A missing argv0 must stay distinct from an empty one, and args begins at argv1, so args[0] is
// -c, decoded from %2dc.
TEST(ParseAddress, UnescapesValuesIntoTheirFields) {
  const auto unixexec = parse_address("unixexec:path=/bin/a%20b,argv1=%2dc,argv2=x");
  ASSERT_TRUE(unixexec.ok());
  EXPECT_EQ(unixexec->transport, Transport::Unixexec);
  EXPECT_EQ(unixexec->path, "/bin/a b");
  EXPECT_FALSE(unixexec->argv0.has_value());
  EXPECT_EQ(unixexec->args, (std::vector<std::string>{"-c", "x"}));

  // Leading zeros make the port neither octal nor invalid: 00080 is read as decimal 80.
  const auto tcp = parse_address("nonce-tcp:host=h,port=00080,family=ipv4,noncefile=/n");
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(tcp->transport, Transport::NonceTcp);
  EXPECT_EQ(tcp->port, 80);
  EXPECT_EQ(tcp->family, TcpFamily::Ipv4);
  EXPECT_EQ(tcp->noncefile, "/n");
}

// Two shapes are valid: 32 bare digits, or groups of 8-4-4-4-12, and just the grouped shape may
// carry braces or the urn:uuid: prefix. 0123456-789ab-... has the right number of digits but a
// hyphen one place early, so counting digits is not enough.
TEST(Guid, AcceptsTheSixteenByteFormsOnly) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"0123456789abcdef0123456789ABCDEF", true},
      {"01234567-89ab-cdef-0123-456789abcdef", true},
      {"{01234567-89ab-cdef-0123-456789abcdef}", true},
      {"urn:uuid:01234567-89ab-cdef-0123-456789abcdef", true},
      {"0123456789abcdef0123456789abcde", false},
      {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456-789ab-cdef-0123-456789abcdef", false},
      {"{0123456789abcdef0123456789abcdef}", false},
      {"urn:uuid:0123456789abcdef0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_guid(c.text), c.valid) << c.text;
  }
}

// Equality ignores case, hyphens, braces and prefix. Both argument orders are tried, since an
// implementation could normalise one side and forget the other.
TEST(Guid, EveryFormOfTheSameDigitsIsTheSameGuid) {
  const std::string digits = "0123456789abcdef0123456789abcdef";
  for (const char* form :
       {"0123456789ABCDEF0123456789abcdef", "{01234567-89AB-cdef-0123-456789abcdef}",
        "urn:uuid:01234567-89ab-cdef-0123-456789abcdef"}) {
    EXPECT_TRUE(same_guid(form, digits)) << form;
    EXPECT_TRUE(same_guid(digits, form)) << form;
  }
  // Near misses: a different last digit, one digit too many, one too few, and a UUID form with a
  // different last digit. The longer and shorter texts catch a comparison that stops where the
  // shorter one ends.
  for (const char* other :
       {"0123456789abcdef0123456789abcde0", "0123456789abcdef0123456789abcdef0",
        "0123456789abcdef0123456789abcde", "urn:uuid:01234567-89ab-cdef-0123-456789abcde0"}) {
    EXPECT_FALSE(same_guid(other, digits)) << other;
    EXPECT_FALSE(same_guid(digits, other)) << other;
  }
}

}  // namespace
}  // namespace ctl::dbus
