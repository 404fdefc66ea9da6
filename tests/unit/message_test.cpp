/*
 * Tests both directions of the message code: reading what a peer sent and writing method calls.
 * Malformed messages are put together with the Message and Wire builders, which can declare
 * lengths that differ from what is there, and outcome() runs them through message_length,
 * parse_header and decode_body in the order a receiver would, keeping the first failure. The
 * encoder is compared with bytes written out by hand and then read back through the same decoder.
 * A last table checks the name rules that the header fields depend on.
 */
#include "dbus/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "dbus/body.hpp"
#include "dbus/names.hpp"
#include "wire_builder.hpp"

namespace ctl::dbus {
namespace {

using test::decoding;
using test::kOk;

using namespace std::literals;
using test::Message;
using test::Wire;
namespace field = test::field;

// What a receiver makes of a message: the framing, the header, then the body.
std::optional<WireError> outcome(std::span<const std::uint8_t> message) {
  // Only the 16 bytes of the fixed header are needed to know the length. The minimum keeps first()
  // within its precondition when the message is shorter than that.
  const auto length = message_length(message.first(std::min<std::size_t>(16, message.size())));
  if (!length) return length.error();
  const auto header = parse_header(message);
  if (!header) return header.error();
  const auto body = decode_body(*header, message);
  if (!body) return body.error();
  // Reached only when the three steps have all succeeded, so a row expecting kOk vouches for the
  // header and the body together.
  return kOk;
}

// count variants nested in one another around a BYTE.
test::Fill nested_variants(int count) {
  // Recurses once for each variant, and the closure holds its own copy of count because it runs
  // after this call has returned. nested_variants(2) writes a variant of type "v", in it a variant
  // of type "y", and in that the byte 1.
  return [count](Wire& w) {
    if (count == 0) {
      w.y(1);
      return;
    }
    // The first argument is the type of what the variant holds, so only the innermost one says
    // "y".
    w.v(count == 1 ? "y" : "v", nested_variants(count - 1));
  };
}

// count variants nested in one another around an array of one BYTE.
test::Fill variants_around_array(int count) {
  // Needs a count of at least 1, since the recursion stops there and not at 0. The array counts as
  // one more container: 63 variants around it make 64, which is allowed, and 64 variants make 65,
  // which is not.
  return [count](Wire& w) {
    if (count == 1) {
      w.v("ay", [](Wire& v) { v.array(1, [](Wire& a) { a.y(1); }); });
      return;
    }
    w.v("v", variants_around_array(count - 1));
  };
}

// The total has to be worked out from the fixed header alone, so that an oversized message is
// refused before room is made for it. It is 16 bytes, plus the fields padded to a multiple of 8,
// plus the body.
TEST(MessageLength, EnforcesTheLimitsBeforeAnythingIsRead) {
  constexpr std::uint32_t k2p26 = 1u << 26, k2p27 = 1u << 27;
  // With 1 byte of fields the header ends at 17 and is padded to 24, so a body of 3 gives 27, and
  // a body of 2^27 - 24 gives exactly the limit of 2^27. A body of 2^27 - 17 would just fit
  // without the padding, but with it the total is 2^27 + 7. In the last row 16 + 8 + 0xFFFFFFE8 is
  // 2^32, which a 32-bit sum would see as 0 and let through.
  const struct {
    const char* why;
    std::uint32_t fields_length, body_length;
    std::optional<std::size_t> total;  // nullopt: excess data
  } cases[] = {
      {"no fields and no body", 0, 0, 16},
      {"fields padded to 8 before the body", 1, 3, 27},
      {"exactly the largest message", 1, k2p27 - 24, k2p27},
      {"one byte over the largest message", 1, k2p27 - 23, std::nullopt},
      {"over only once the fields are padded", 1, k2p27 - 17, std::nullopt},
      {"the longest field array", k2p26, 0, 16 + k2p26},
      {"a field array one byte too long", k2p26 + 1, 0, std::nullopt},
      {"lengths that would wrap 32-bit sums", 0xFFFFFFFF, 0xFFFFFFFF, std::nullopt},
      {"a body length that would wrap a 32-bit sum to 0", 8, 0xFFFFFFE8, std::nullopt},
  };
  for (const bool big_endian : {false, true}) {
    for (const auto& c : cases) {
      // The lengths are only declared here. No fields or body of that size are supplied, so the
      // rows near 2^27 cost no memory.
      const auto header = Message{.big_endian = big_endian,
                                  .fields = {},
                                  .body_length = c.body_length,
                                  .fields_length = c.fields_length}
                              .build();
      const auto length = message_length(header);
      if (c.total) {
        ASSERT_TRUE(length.ok()) << c.why;
        EXPECT_EQ(*length, *c.total) << c.why;
      } else {
        ASSERT_FALSE(length.ok()) << c.why;
        EXPECT_EQ(length.error(), WireError(wire_error::ExcessData{})) << c.why;
      }
    }
  }
}

// The numbers have bytes that all differ, so a word read in the wrong order cannot pass by chance:
// 0x01020304 would come out as 0x04030201. The reply serial also has its top bit set, which a
// signed reading would show as negative.
TEST(ParseHeader, ReadsEveryFieldInBothByteOrders) {
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    const auto message = Message{
        .big_endian = big_endian,
        .type = 3,
        .flags = 0xF1,  // unknown flags are ignored
        .serial = 0x01020304,
        .fields = {field::path("/org/x"),
                   field::interface("org.x.I"),
                   field::member("M"),
                   field::error_name("org.x.Error.Failed"),
                   field::reply_serial(0xA0B0C0D0),
                   field::destination(":1.7"),
                   field::sender("org.freedesktop.DBus"),
                   field::unix_fds(2),
                   // An unknown field is skipped, whatever it holds.
                   {200, "a{sv}",
                    [](Wire& w) {
                      // The first argument is the alignment of the elements, 8 for dictionary
                      // entries. The field is a container so that skipping it means walking
                      // through nested values and their padding, not just stepping over one word.
                      w.array(8, [](Wire& a) {
                        a.st([](Wire& e) { e.s("k").v("t", [](Wire& v) { v.t(1); }); });
                      });
                    }}},
        .signature = "u",
        .body = [](Wire& w) {
          w.u(5);
        }}.build();
    const auto h = parse_header(message);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->big_endian, big_endian);
    EXPECT_EQ(h->type, MessageType::Error);
    // The flags are kept as they came: the bits nobody knows are neither refused nor masked out.
    EXPECT_EQ(h->flags, 0xF1);
    EXPECT_EQ(h->serial, 0x01020304u);
    EXPECT_EQ(h->body_length, 4u);
    EXPECT_EQ(h->path, "/org/x");
    EXPECT_EQ(h->interface, "org.x.I");
    EXPECT_EQ(h->member, "M");
    EXPECT_EQ(h->error_name, "org.x.Error.Failed");
    EXPECT_EQ(h->reply_serial, 0xA0B0C0D0u);
    EXPECT_EQ(h->destination, ":1.7");
    EXPECT_EQ(h->sender, "org.freedesktop.DBus");
    EXPECT_EQ(h->unix_fds, 2u);
    EXPECT_EQ(h->signature, "u");
    // The body is one UINT32, so it starts 4 bytes before the end of the message, after the
    // padding that follows the fields.
    EXPECT_EQ(h->body_offset, message.size() - 4);
  }
}

// A type above 4 passes with no fields at all, because no required fields are known for it. Type 0
// is different and is refused, as the table below shows.
TEST(ParseHeader, ReturnsUnknownMessageTypesForTheCallerToSkip) {
  for (const std::uint8_t type : {5, 255}) {
    const auto h = parse_header(Message{.type = type, .fields = {}}.build());
    ASSERT_TRUE(h.ok()) << int(type);
    EXPECT_EQ(h->type, MessageType{type});
  }
}

// Every breach the receiving side must catch, each with its verdict. Each
// message is checked in both byte orders.
TEST(MalformedMessages, EachBreachHasItsVerdict) {
  const auto call = [](std::vector<test::Field> fields) {
    return Message{.type = 1, .fields = std::move(fields)};
  };
  // Leaves the type and the fields at their defaults, a method return with its REPLY_SERIAL, so
  // the header passes and the verdict comes from the body. A row that sets .fields replaces that
  // default and has to supply reply_serial itself.
  const auto body = [](std::string signature, test::Fill fill) {
    return Message{.signature = std::move(signature), .body = std::move(fill)};
  };
  // Only states a number of descriptors in the header. The decoder checks an index against that
  // number, so index 1 passes with a count of 2 and index 2 does not.
  const auto with_fds = [](std::uint32_t count, test::Fill fill) {
    return Message{.fields = {field::reply_serial(1), field::unix_fds(count)},
                   .signature = "h",
                   .body = std::move(fill)};
  };
  // One level over the limit of 32, which arrays and structures each have to themselves, apart
  // from the limit of 64 for containers together.
  const std::string deep_arrays = std::string(33, 'a') + "y";
  const std::string deep_structs = std::string(33, '(') + "y" + std::string(33, ')');

  // `expected` is the first failure met, or kOk. Most faults in the header end as InvalidField,
  // while faults in body values keep their exact kind inside decoding(). Unknown fields are
  // skipped but must still be well formed. The field array is an array of structures holding
  // variants, so an unknown field starts three containers deep: 61 more reach the limit of 64, and
  // 62 go past it.
  const struct {
    const char* why;
    Message message;
    std::optional<WireError> expected;
  } cases[] = {
      // The fixed header and the framing.
      {"an endianness byte other than l or B", {.endian_byte = 'x'}, wire_error::IncorrectEndian{}},
      {"protocol version 2", {.version = 2}, wire_error::InvalidField{}},
      {"message type 0, INVALID", {.type = 0, .fields = {}}, wire_error::InvalidField{}},
      {"serial 0", {.serial = 0}, wire_error::ZeroSerial{}},
      {"bytes after the declared end", {.trailer = {0}}, wire_error::ExcessData{}},
      {"fewer bytes than declared", {.body_length = 8}, wire_error::InvalidField{}},
      {"a field array longer than 2^26 bytes",
       {.fields_length = (1u << 26) + 1},
       wire_error::ExcessData{}},
      {"unknown flags", {.flags = 0xF0}, kOk},
      // The header fields.
      {"non-zero padding between header fields",
       {.fields = {{200, "y", [](Wire& w) { w.y(1).pad(8, 0xEE); }}, field::reply_serial(1)}},
       wire_error::InvalidField{}},
      {"non-zero padding before the body",
       {.fields = {field::reply_serial(1), field::sender(":1.5")}, .header_padding = 1},
       wire_error::InvalidField{}},
      {"field code 0",
       {.fields = {{0, "y", [](Wire& w) { w.y(0); }}, field::reply_serial(1)}},
       wire_error::InvalidField{}},
      {"a known field twice",
       {.fields = {field::reply_serial(1), field::reply_serial(1)}},
       wire_error::InvalidField{}},
      {"REPLY_SERIAL of type INT32",
       {.fields = {{5, "i", [](Wire& w) { w.i(1); }}}},
       wire_error::InvalidField{}},
      {"REPLY_SERIAL 0", {.fields = {field::reply_serial(0)}}, wire_error::InvalidField{}},
      {"PATH with a trailing slash", call({field::path("/a/"), field::member("M")}),
       wire_error::InvalidField{}},
      {"INTERFACE of one element",
       call({field::path("/a"), field::interface("x"), field::member("M")}),
       wire_error::InvalidField{}},
      {"MEMBER starting with a digit", call({field::path("/a"), field::member("1M")}),
       wire_error::InvalidField{}},
      {"MEMBER holding a NUL", call({field::path("/a"), field::member("a\0b"s)}),
       wire_error::InvalidField{}},
      {"ERROR_NAME with a hyphen",
       {.type = 3, .fields = {field::reply_serial(1), field::error_name("a.b-c")}},
       wire_error::InvalidField{}},
      {"DESTINATION with an empty element",
       {.fields = {field::reply_serial(1), field::destination("a..b")}},
       wire_error::InvalidField{}},
      {"SENDER that is not valid UTF-8",
       {.fields = {field::reply_serial(1), field::sender(":1.\xC3")}},
       wire_error::InvalidField{}},
      // Each known field's type, and the reading of its value.
      {"PATH of type STRING", call({{1, "s", [](Wire& w) { w.s("/a"); }}, field::member("M")}),
       wire_error::InvalidField{}},
      {"INTERFACE of type OBJECT_PATH",
       {.type = 4,
        .fields = {field::path("/a"), {2, "o", [](Wire& w) { w.o("/a"); }}, field::member("M")}},
       wire_error::InvalidField{}},
      {"MEMBER of type UINT32", call({field::path("/a"), {3, "u", [](Wire& w) { w.u(1); }}}),
       wire_error::InvalidField{}},
      {"ERROR_NAME of type OBJECT_PATH",
       {.type = 3, .fields = {field::reply_serial(1), {4, "o", [](Wire& w) { w.o("/a"); }}}},
       wire_error::InvalidField{}},
      {"DESTINATION of type OBJECT_PATH",
       {.fields = {field::reply_serial(1), {6, "o", [](Wire& w) { w.o("/a"); }}}},
       wire_error::InvalidField{}},
      {"SIGNATURE of type STRING",
       {.fields = {field::reply_serial(1), {8, "s", [](Wire& w) { w.s("u"); }}}},
       wire_error::InvalidField{}},
      {"UNIX_FDS of type INT32",
       {.fields = {field::reply_serial(1), {9, "i", [](Wire& w) { w.i(1); }}}},
       wire_error::InvalidField{}},
      {"REPLY_SERIAL of an array type",
       {.fields = {{5, "au", [](Wire& w) { w.array(4, [](Wire& a) { a.u(1); }); }}}},
       wire_error::InvalidField{}},
      {"INTERFACE that is not valid UTF-8",
       {.type = 4, .fields = {field::path("/a"), field::interface("a.\xC3"), field::member("M")}},
       wire_error::InvalidField{}},
      {"ERROR_NAME that is not valid UTF-8",
       {.type = 3, .fields = {field::reply_serial(1), field::error_name("a.\xC3")}},
       wire_error::InvalidField{}},
      {"REPLY_SERIAL cut off by the end of the field array",
       {.fields = {{5, "u", [](Wire& w) { w.y(1); }}}},
       wire_error::InvalidField{}},
      {"DESTINATION that is not valid UTF-8",
       {.fields = {field::reply_serial(1), field::destination("a.\xC3")}},
       wire_error::InvalidField{}},
      {"SENDER that is not a bus name",
       {.fields = {field::reply_serial(1), field::sender("a..b")}},
       wire_error::InvalidField{}},
      {"SIGNATURE that is not a signature",
       {.fields = {field::reply_serial(1)}, .signature = "a"},
       wire_error::InvalidField{}},
      {"a header field variant of two types",
       {.fields = {{200, "yy", [](Wire& w) { w.y(1).y(2); }}, field::reply_serial(1)}},
       wire_error::InvalidField{}},
      {"a malformed unknown field",
       {.fields = {{200, "b", [](Wire& w) { w.b(2); }}}},
       wire_error::InvalidField{}},
      {"an unknown field holding a UNIX_FD, with no descriptors counted",
       {.fields = {{200, "h", [](Wire& w) { w.u(3); }}, field::reply_serial(1)}},
       kOk},
      {"an unknown field twice",
       {.fields = {{10, "o", [](Wire& w) { w.o("/a"); }},
                   {10, "o", [](Wire& w) { w.o("/b"); }},
                   field::reply_serial(1)}},
       kOk},
      {"a signal on the reserved Local path and interface",
       {.type = 4,
        .fields = {field::path("/org/freedesktop/DBus/Local"),
                   field::interface("org.freedesktop.DBus.Local"), field::member("Disconnected")}},
       kOk},
      {"a header string overrunning the field array",
       {.fields = {{7, "s", [](Wire& w) { w.u(100).raw("ab").y(0); }}}},
       wire_error::InvalidField{}},
      {"an unknown field nested too deeply",
       {.fields = {{200, "v", nested_variants(62)}}},
       wire_error::InvalidField{}},
      {"an unknown field nested to the limit",
       {.fields = {{200, "v", nested_variants(61)}, field::reply_serial(1)}},
       kOk},
      // The fields each message type requires.
      {"a method call without PATH", call({field::member("M")}), wire_error::MissingField{}},
      {"a method call without MEMBER", call({field::path("/")}), wire_error::MissingField{}},
      {"a signal without PATH",
       {.type = 4, .fields = {field::interface("a.b"), field::member("M")}},
       wire_error::MissingField{}},
      {"a signal without INTERFACE",
       {.type = 4, .fields = {field::path("/a"), field::member("M")}},
       wire_error::MissingField{}},
      {"a method return without REPLY_SERIAL", {.fields = {}}, wire_error::MissingField{}},
      {"an error without REPLY_SERIAL",
       {.type = 3, .fields = {field::error_name("a.b")}},
       wire_error::MissingField{}},
      {"an error without ERROR_NAME, left to the caller", {.type = 3}, kOk},
      // The body.
      {"a body shorter than its signature", body("u", [](Wire& w) { w.y(1); }),
       decoding(marshal::OutOfBounds{})},
      {"a BOOLEAN cut short", body("b", [](Wire& w) { w.y(1); }), decoding(marshal::OutOfBounds{})},
      {"a UNIX_FD cut short", with_fds(1, [](Wire& w) { w.y(0); }),
       decoding(marshal::OutOfBounds{})},
      {"an OBJECT_PATH cut short", body("o", [](Wire& w) { w.y(1); }),
       decoding(marshal::OutOfBounds{})},
      {"an array length cut short", body("ay", [](Wire& w) { w.y(1); }),
       decoding(marshal::OutOfBounds{})},
      // The length fails where padding to 8 would follow it: the first
      // failure stands.
      {"a UINT64 array length cut short after a UINT32", body("uat", [](Wire& w) { w.u(1); }),
       decoding(marshal::OutOfBounds{})},
      {"a string without room for its NUL", body("s", [](Wire& w) { w.u(3).raw("abc"); }),
       decoding(marshal::OutOfBounds{})},
      // Lengths whose sums with the position wrap a 32-bit size_t.
      {"a string of 2^32 - 1 bytes", body("s", [](Wire& w) { w.u(0xFFFFFFFF).raw("abc"); }),
       decoding(marshal::OutOfBounds{})},
      {"an array of 2^32 - 4 bytes", body("ay", [](Wire& w) { w.u(0xFFFFFFFC).y(1); }),
       decoding(marshal::ArrayTooLong{4294967292u})},
      {"a string not ended by NUL", body("s", [](Wire& w) { w.u(3).raw("abcd"); }),
       decoding(marshal::NotNulTerminated{})},
      {"a string holding a NUL", body("s", [](Wire& w) { w.s("a\0b"s); }),
       decoding(marshal::EmbeddedNul{1})},
      {"a string that is not UTF-8", body("s", [](Wire& w) { w.s("ab\xC3("); }),
       decoding(marshal::InvalidUtf8{{2, 1}})},
      {"a string ending inside a UTF-8 sequence", body("s", [](Wire& w) { w.s("ab\xE2\x82"); }),
       decoding(marshal::InvalidUtf8{{2, 0}})},
      {"non-zero padding",
       body("yu",
            [](Wire& w) {
              // The BYTE takes offset 0 and the raw bytes take 1 to 3, where the padding belongs.
              // The UINT32 then already stands at 4 and adds none of its own, so the 7 is met as
              // padding.
              w.y(1).raw({0, 7, 0}).u(1);
            }),
       decoding(marshal::NonZeroPadding{7})},
      {"a boolean of 2", body("b", [](Wire& w) { w.b(2); }), decoding(marshal::InvalidBoolean{2})},
      {"an invalid object path", body("o", [](Wire& w) { w.o("/a//b"); }),
       decoding(marshal::InvalidObjectPath{})},
      {"an invalid SIGNATURE value", body("g", [](Wire& w) { w.g("a{vs}"); }),
       decoding(marshal::InvalidSignature{})},
      {"a variant of two types",
       body("v", [](Wire& w) { w.v("ii", [](Wire& v) { v.i(1).i(2); }); }),
       decoding(marshal::InvalidSignature{})},
      {"a variant of an empty structure", body("v", [](Wire& w) { w.g("()"); }),
       decoding(marshal::EmptyStructure{})},
      {"a variant of 33 nested arrays", body("v", [&](Wire& w) { w.g(deep_arrays); }),
       decoding(marshal::DepthExceeded{marshal::DepthLimit::Arrays})},
      {"a variant of 33 nested structures", body("v", [&](Wire& w) { w.g(deep_structs); }),
       decoding(marshal::DepthExceeded{marshal::DepthLimit::Structures})},
      {"64 nested variants", body("v", nested_variants(64)), kOk},
      {"a variant of no type", body("v", [](Wire& w) { w.g(""); }),
       decoding(marshal::InvalidSignature{})},
      {"an array inside 63 variants", body("v", variants_around_array(63)), kOk},
      {"an array inside 64 variants", body("v", variants_around_array(64)),
       decoding(marshal::DepthExceeded{marshal::DepthLimit::Containers})},
      {"65 nested variants", body("v", nested_variants(65)),
       decoding(marshal::DepthExceeded{marshal::DepthLimit::Containers})},
      {"a descriptor without UNIX_FDS", body("h", [](Wire& w) { w.h(0); }),
       decoding(marshal::MissingDescriptor{})},
      {"a descriptor index equal to UNIX_FDS", with_fds(2, [](Wire& w) { w.h(2); }),
       decoding(marshal::MissingDescriptor{})},
      {"a descriptor index below UNIX_FDS", with_fds(2, [](Wire& w) { w.h(1); }), kOk},
      {"an array longer than 2^26 bytes", body("ay", [](Wire& w) { w.u((1u << 26) + 1); }),
       decoding(marshal::ArrayTooLong{67108865u})},
      {"an array length overrunning the body",
       body("ay",
            [](Wire& w) {
              // The last argument replaces the true length: 5 bytes are declared where the single
              // element gives 1, so the array runs past the end of the body.
              w.array(
                  1, [](Wire& a) { a.y(1); }, 5);
            }),
       decoding(marshal::OutOfBounds{})},
      {"array elements overrunning the declared length",
       body("au",
            [](Wire& w) {
              // Two UINT32 take 8 bytes but 6 are declared. The second would end at 8, past the
              // array's end though still inside the body, so elements have to be checked against
              // the array and not just against the message.
              w.array(
                  4, [](Wire& a) { a.u(1).u(2); }, 6);
            }),
       decoding(marshal::OutOfBounds{})},
      {"an empty UINT64 array without its padding", body("at", [](Wire& w) { w.u(0); }),
       decoding(marshal::OutOfBounds{})},
      {"an empty UINT64 array", body("at", [](Wire& w) { w.array(8, [](Wire&) {}); }), kOk},
      {"bytes after the last argument", body("y", [](Wire& w) { w.y(1).y(2); }),
       wire_error::ExcessData{}},
      {"a body without a signature", body("", [](Wire& w) { w.y(1); }), wire_error::ExcessData{}},
  };
  for (const bool big_endian : {false, true}) {
    // Taken by value, because the byte order is set on the row before it is built and the table
    // itself is const.
    for (auto c : cases) {
      c.message.big_endian = big_endian;
      EXPECT_EQ(outcome(c.message.build()), c.expected)
          << c.why << (big_endian ? " (big-endian)" : " (little-endian)");
    }
  }
}

// The field array is 32 + 32 + 16 + 29 = 109 bytes, the 0x6d in the fixed header. The padding
// between fields counts towards it, but the last 3 zero bytes, which bring the header from 125 to
// 128, do not. A call without arguments has a body length of 0 and no SIGNATURE field. The literal
// needs its sv suffix, since a plain C string would end at the first NUL.
TEST(EncodeMethodCall, WritesTheHelloCall) {
  const auto bytes = encode_method_call({.destination = "org.freedesktop.DBus",
                                         .path = "/org/freedesktop/DBus",
                                         .interface = "org.freedesktop.DBus",
                                         .member = "Hello",
                                         .string_args = {}},
                                        1);
  // clang-format off
  const auto expected =
      "l\x01\x00\x01" "\x00\x00\x00\x00" "\x01\x00\x00\x00" "\x6d\x00\x00\x00"  // fixed header
      "\x01\x01o\x00" "\x15\x00\x00\x00" "/org/freedesktop/DBus\x00" "\x00\x00"    // PATH
      "\x02\x01s\x00" "\x14\x00\x00\x00" "org.freedesktop.DBus\x00" "\x00\x00\x00" // INTERFACE
      "\x03\x01s\x00" "\x05\x00\x00\x00" "Hello\x00" "\x00\x00"                    // MEMBER
      "\x06\x01s\x00" "\x14\x00\x00\x00" "org.freedesktop.DBus\x00" "\x00\x00\x00" // DESTINATION
      ""sv;
  // clang-format on
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

// Here the fields take 32 + 40 + 16 + 32 + 7 = 127 bytes, or 0x7f, and one zero byte brings the
// header from 143 to 144. The body is a length word, 18 characters and a NUL, 23 bytes or 0x17. A
// SIGNATURE has a length of one byte rather than four, which is why its field is so short.
TEST(EncodeMethodCall, WritesTheGetAllCall) {
  const auto bytes = encode_method_call({.destination = "org.talvik.Karsell",
                                         .path = "/org/talvik/Karsell",
                                         .interface = "org.freedesktop.DBus.Properties",
                                         .member = "GetAll",
                                         .string_args = {"org.talvik.Karsell"}},
                                        2);
  // clang-format off
  const auto expected =
      "l\x01\x00\x01" "\x17\x00\x00\x00" "\x02\x00\x00\x00" "\x7f\x00\x00\x00"        // fixed header
      "\x01\x01o\x00" "\x13\x00\x00\x00" "/org/talvik/Karsell\x00" "\x00\x00\x00\x00"  // PATH
      "\x02\x01s\x00" "\x1f\x00\x00\x00" "org.freedesktop.DBus.Properties\x00"           // INTERFACE
      "\x03\x01s\x00" "\x06\x00\x00\x00" "GetAll\x00" "\x00"                             // MEMBER
      "\x06\x01s\x00" "\x12\x00\x00\x00" "org.talvik.Karsell\x00" "\x00\x00\x00\x00\x00" // DESTINATION
      "\x08\x01g\x00" "\x01s\x00" "\x00"                                                 // SIGNATURE
      "\x12\x00\x00\x00" "org.talvik.Karsell\x00"                                        // body
      ""sv;
  // clang-format on
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

// Checks that the encoder and the decoder agree; the two tests above are what ties the encoder to
// the real format, as a mistake shared by both sides would go unseen here.
TEST(EncodeMethodCall, ReadsBackWhatItWrote) {
  // A serial and a length that use every byte of their word.
  const std::string long_arg(300, 'x');
  const MethodCall call{.destination = "org.x",
                        .path = "/a/b",
                        .interface = {},
                        .member = "Do",
                        .string_args = {"", "two", "dr\xC3\xBCi", long_arg},
                        .flags = 0x05};
  // The arguments are of uneven length so that each one after the first needs its alignment right.
  // The empty string takes 5 bytes and the next starts at 8; "two" ends at 16; the third ends at
  // 26, so the last starts at 28 and the body is 333 bytes long.
  const auto bytes = encode_method_call(call, 0x89ABCDEF);
  // Has to be an ASSERT: the header is dereferenced below without a further check, which holds
  // only once the message is known to parse.
  ASSERT_EQ(outcome(bytes), kOk);
  const auto h = parse_header(bytes);
  EXPECT_EQ(h->type, MessageType::MethodCall);
  EXPECT_EQ(h->flags, 0x05);
  EXPECT_EQ(h->serial, 0x89ABCDEFu);
  EXPECT_EQ(h->destination, "org.x");
  EXPECT_EQ(h->path, "/a/b");
  EXPECT_FALSE(h->interface) << "an empty interface is left out";
  EXPECT_EQ(h->member, "Do");
  EXPECT_EQ(h->signature, "ssss");
  const auto args = decode_body(*h, bytes);
  ASSERT_TRUE(args.ok());
  ASSERT_EQ(args->size(), 4u);
  // An empty argument is still an argument, with its own place in the signature, unlike an empty
  // interface or destination, which is left out.
  EXPECT_EQ((*args)[0].text, "");
  EXPECT_EQ((*args)[1].text, "two");
  EXPECT_EQ((*args)[2].text, "dr\xC3\xBCi");
  EXPECT_EQ((*args)[3].text, long_arg);
}

TEST(EncodeMethodCall, LeavesAnEmptyDestinationOut) {
  // As on a connection to a peer rather than to a bus: no DESTINATION field,
  // rather than an empty one, which no bus name is.
  const auto bytes = encode_method_call(
      {.destination = {}, .path = "/", .interface = {}, .member = "Ping", .string_args = {}}, 3);
  // Shows that a call without DESTINATION is still a complete one: PATH and MEMBER are what its
  // type requires.
  ASSERT_EQ(outcome(bytes), kOk);
  EXPECT_FALSE(parse_header(bytes)->destination);
}

// The kinds differ in small ways that the rows set side by side. Interface, error and bus names
// need at least two elements, and a member has no dots. A hyphen is allowed in bus names but not
// in interface names, and an element may start with a digit only in a unique name, so ":1.42"
// passes and "org.7zip" does not.
TEST(Names, FollowTheProtocolRules) {
  // 2 + 253 = 255 characters, the longest name allowed. The others below have 256, so only their
  // length can be what makes them fail.
  const std::string longest_interface = "a." + std::string(253, 'b');
  const std::string too_long_interface = longest_interface + "b";
  const std::string too_long_member(256, 'm');
  const std::string too_long_unique = ":1." + std::string(253, '2');
  const struct {
    // A plain function pointer, so that one table can hold the checks of each kind and a single
    // loop can run them.
    bool (*check)(std::string_view);
    const char* kind;
    // A view, not a copy: the long names are named variables above because a temporary string in a
    // row would be gone before the loop reads it.
    std::string_view name;
    bool valid;
  } cases[] = {
      {is_valid_object_path, "path", "/", true},
      {is_valid_object_path, "path", "/org/talvik/Karsell_1", true},
      {is_valid_object_path, "path", "", false},
      {is_valid_object_path, "path", "org", false},
      {is_valid_object_path, "path", "/a/", false},
      {is_valid_object_path, "path", "//a", false},
      {is_valid_object_path, "path", "/a-b", false},
      {is_valid_interface_name, "interface", "org.freedesktop.DBus.Properties", true},
      {is_valid_interface_name, "interface", "_a._7", true},
      {is_valid_interface_name, "interface", "org", false},
      {is_valid_interface_name, "interface", "org.", false},
      {is_valid_interface_name, "interface", ".org.x", false},
      {is_valid_interface_name, "interface", "org.7x", false},
      {is_valid_interface_name, "interface", "org.x-y", false},
      {is_valid_interface_name, "interface", longest_interface, true},
      {is_valid_interface_name, "interface", too_long_interface, false},
      {is_valid_error_name, "error", "org.freedesktop.DBus.Error.ServiceUnknown", true},
      {is_valid_error_name, "error", "Failed", false},
      {is_valid_member_name, "member", "GetAll", true},
      {is_valid_member_name, "member", "_1", true},
      {is_valid_member_name, "member", "", false},
      {is_valid_member_name, "member", "1a", false},
      {is_valid_member_name, "member", "a.b", false},
      {is_valid_member_name, "member", "Get~All", false},
      {is_valid_member_name, "member", too_long_member, false},
      {is_valid_unique_name, "unique", ":1.42", true},
      {is_valid_unique_name, "unique", ":a-b.0_c", true},
      {is_valid_unique_name, "unique", "1.42", false},
      {is_valid_unique_name, "unique", ":1", false},
      {is_valid_unique_name, "unique", ":", false},
      {is_valid_unique_name, "unique", "", false},
      {is_valid_unique_name, "unique", too_long_unique, false},
      {is_valid_unique_name, "unique", ":1..2", false},
      {is_valid_unique_name, "unique", ":1.2.", false},
      {is_valid_unique_name, "unique", ":1.\xC3\xA9", false},
      {is_valid_bus_name, "bus", "org.talvik.Karsell", true},
      {is_valid_bus_name, "bus", "org.my-app", true},
      {is_valid_bus_name, "bus", ":1.42", true},
      {is_valid_bus_name, "bus", "org", false},
      {is_valid_bus_name, "bus", "org.7zip", false},
      {is_valid_bus_name, "bus", ".org.x", false},
      {is_valid_bus_name, "bus", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.check(c.name), c.valid) << c.kind << " name \"" << c.name << "\"";
  }
}

}  // namespace
}  // namespace ctl::dbus
