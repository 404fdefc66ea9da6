/*
 * Builds D-Bus messages byte by byte and checks what the body decoders make of them. Received
 * turns a described message into bytes and a parsed header, and both then go to one of three
 * readers: decode_body for all arguments, decode_property_dict for selected entries of an a{sv}
 * body, or leading_string for a first string. Decoded texts are views into those bytes, so the
 * message must outlive the values. Tests that depend on number layout run in both byte orders;
 * others alter the header after parsing to reach the decoders' own bounds checks.
 */
#include "dbus/body.hpp"

#include <gtest/gtest.h>

#include <string>

#include "wire_builder.hpp"

namespace ctl::dbus {
namespace {

using test::decoding;
using test::kOk;

using namespace std::literals;
using test::Message;
using test::Wire;
namespace field = test::field;

// The dictionary tests keep the key "k", so that its values are built as
// well as checked.
constexpr std::string_view kKeepK[] = {"k"};

// A received message, kept alive with the header and values that view it.
struct Received {
  // The header is parsed from the member bytes, not from the temporary that build returns, so its
  // views last as long as this object. A failed parse is recorded but does not stop the test,
  // because ASSERT_TRUE cannot be used in a constructor; the header then stays as
  // default-initialised.
  explicit Received(Message m) : bytes(m.build()) {
    auto h = parse_header(bytes);
    EXPECT_TRUE(h.ok());
    if (h) header = *h;
  }
  // Declared before header and left unchanged after parsing, since growing the vector could move
  // the storage that the header views. A copy of Received would have a header still viewing the
  // source's bytes.
  std::vector<std::uint8_t> bytes;
  Header header;
};

// Tells a view from a copy: a copied string has storage of its own and falls outside the range.
// The end is inclusive, so an empty view just past the last byte still counts as inside.
bool is_view_into(std::string_view s, const std::vector<std::uint8_t>& bytes) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return p >= bytes.data() && p + s.size() <= bytes.data() + bytes.size();
}

// The parameter goes into Message::big_endian through GetParam, so one test body has to give the
// same values for both layouts.
class BothByteOrders : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Body, BothByteOrders, ::testing::Bool(), [](const auto& info) {
  return info.param ? "BigEndian" : "LittleEndian";
});

// The signature holds 13 basic types followed by as, a{sv} and (iv), which makes 16 arguments. The
// body must write them in the same order, and the checks below use the same positions: 8 is the
// double, 9 the string, 12 the descriptor, 13 to 15 the containers.
TEST_P(BothByteOrders, DecodesEveryType) {
  const Received m(Message{
      .big_endian = GetParam(),
      .fields = {field::reply_serial(1), field::unix_fds(1)},
      .signature = "ybnqiuxtdsogh"
                   "as"
                   "a{sv}"
                   "(iv)",
      .body = [](Wire& w) {
        w.y(200).b(1).n(-2).q(65000).i(-70000).u(4000000000u).x(-5).t(1ULL << 40).d(-0.25);
        w.s("h\xC3\xA9llo").o("/p/q").g("a{sv}").h(0);
        w.array(4, [](Wire& a) { a.s("one").s("two"); });
        w.array(8,
                [](Wire& a) { a.st([](Wire& e) { e.s("k").v("t", [](Wire& v) { v.t(9); }); }); });
        w.st([](Wire& s) {
          s.i(3).v("ay", [](Wire& v) { v.array(1, [](Wire& a) { a.y(1).y(2); }); });
        });
      }});
  const auto args = decode_body(m.header, m.bytes);
  ASSERT_TRUE(args.ok());
  ASSERT_EQ(args->size(), 16u);
  const auto& a = *args;

  const struct {
    Type type;
    std::string_view signature;
    // Integers are widened to 64 bits with their sign: INT16 -2 must be 0xfffffffffffffffe.
    // Widened without the sign it would be 65534, and as_i64 could not give back -2.
    std::uint64_t bits;
  } fixed[] = {
      {Type::Byte, "y", 200},
      {Type::Boolean, "b", 1},
      {Type::Int16, "n", static_cast<std::uint64_t>(-2)},
      {Type::Uint16, "q", 65000},
      {Type::Int32, "i", static_cast<std::uint64_t>(-70000)},
      {Type::Uint32, "u", 4000000000u},
      {Type::Int64, "x", static_cast<std::uint64_t>(-5)},
      {Type::Uint64, "t", 1ULL << 40},
  };
  for (std::size_t i = 0; i < std::size(fixed); ++i) {
    EXPECT_EQ(a[i].type, fixed[i].type) << i;
    EXPECT_EQ(a[i].signature, fixed[i].signature) << i;
    EXPECT_EQ(a[i].bits, fixed[i].bits) << i;
  }
  EXPECT_EQ(a[2].as_i64(), -2);
  EXPECT_EQ(a[8].type, Type::Double);
  EXPECT_EQ(a[8].as_double(), -0.25);
  EXPECT_EQ(a[9].type, Type::String);
  EXPECT_EQ(a[9].text, "h\xC3\xA9llo");
  EXPECT_TRUE(is_view_into(a[9].text, m.bytes));
  EXPECT_EQ(a[10].type, Type::ObjectPath);
  EXPECT_EQ(a[10].text, "/p/q");
  EXPECT_EQ(a[11].type, Type::Signature);
  EXPECT_EQ(a[11].text, "a{sv}");
  EXPECT_EQ(a[12].type, Type::UnixFd);
  // A UNIX_FD argument decodes to the index written in the body, here 0 with one descriptor
  // announced, and not to an open descriptor.
  EXPECT_EQ(a[12].bits, 0u);

  const Value& strings = a[13];
  EXPECT_EQ(strings.type, Type::Array);
  EXPECT_EQ(strings.signature, "as");
  // The signature of a container is a view too, so the message has to outlive even values that
  // hold no text.
  EXPECT_TRUE(is_view_into(strings.signature, m.bytes));
  ASSERT_EQ(strings.items.size(), 2u);
  EXPECT_EQ(strings.items[1].signature, "s");
  EXPECT_EQ(strings.items[1].text, "two");

  const Value& dict = a[14];
  EXPECT_EQ(dict.signature, "a{sv}");
  ASSERT_EQ(dict.items.size(), 1u);
  // A dictionary is an array whose items are entries, each a value of its own with key and value
  // as its two items. Its signature, {sv}, keeps the braces.
  const Value& entry = dict.items[0];
  EXPECT_EQ(entry.type, Type::DictEntry);
  EXPECT_EQ(entry.signature, "{sv}");
  ASSERT_EQ(entry.items.size(), 2u);
  EXPECT_EQ(entry.items[0].text, "k");
  // A variant wraps exactly one item here, and that item's signature comes from the variant
  // itself, not from the message signature, which says just v.
  const Value& variant = entry.items[1];
  EXPECT_EQ(variant.type, Type::Variant);
  ASSERT_EQ(variant.items.size(), 1u);
  EXPECT_EQ(variant.items[0].type, Type::Uint64);
  EXPECT_EQ(variant.items[0].signature, "t");
  EXPECT_EQ(variant.items[0].bits, 9u);

  const Value& structure = a[15];
  EXPECT_EQ(structure.type, Type::Struct);
  EXPECT_EQ(structure.signature, "(iv)");
  ASSERT_EQ(structure.items.size(), 2u);
  EXPECT_EQ(structure.items[0].as_i64(), 3);
  // Two steps down: items[1] is the variant and its single item is the byte array. at throws on an
  // empty vector, where [] would read outside it.
  const Value& bytes = structure.items[1].items.at(0);
  EXPECT_EQ(bytes.signature, "ay");
  ASSERT_EQ(bytes.items.size(), 2u);
  EXPECT_EQ(bytes.items[1].bits, 2u);
}

TEST_P(BothByteOrders, DecodesAPropertyDictionaryInOrder) {
  // Captures by value because the returned function runs after entry has returned and its
  // parameters are gone. The inner lambda can capture by reference, since it refers to the copies
  // held by the outer one.
  const auto entry = [](std::string name, std::string type, test::Fill value) {
    return [=](Wire& a) { a.st([&](Wire& e) { e.s(name).v(type, value); }); };
  };
  const Received m(Message{
      .big_endian = GetParam(), .signature = "a{sv}", .body = [&](Wire& w) {
        w.array(8, [&](Wire& a) {
          entry("VramTotal", "t", [](Wire& v) { v.t(8589934592); })(a);
          entry("DrmKey", "s", [](Wire& v) { v.s("226:0"); })(a);
          entry("BoostRatio", "v", [](Wire& v) { v.v("d", [](Wire& d) { d.d(0.5); }); })(a);
          entry("Units", "as", [](Wire& v) { v.array(4, [](Wire& s) { s.s("a").s("b"); }); })(a);
          entry("DrmKey", "u", [](Wire& v) { v.u(7); })(a);
        });
      }});
  const std::string_view wanted[] = {"VramTotal", "DrmKey", "BoostRatio", "Units"};
  const auto props = decode_property_dict(m.header, m.bytes, wanted);
  ASSERT_TRUE(props.ok());
  // Five entries were written, but DrmKey occurs twice, which leaves four.
  ASSERT_EQ(props->size(), 4u);
  const auto& p = *props;
  EXPECT_EQ(p[0].name, "VramTotal");
  EXPECT_TRUE(is_view_into(p[0].name, m.bytes));
  // The variant that each a{sv} value is wrapped in is removed: the property is directly a UINT64
  // with no items. One level is removed and no more, as BoostRatio shows below.
  EXPECT_EQ(p[0].value.type, Type::Uint64);
  EXPECT_EQ(p[0].value.bits, 8589934592u);
  EXPECT_TRUE(p[0].value.items.empty());
  // A key given twice keeps its place and takes its last value.
  EXPECT_EQ(p[1].name, "DrmKey");
  // The later value replaces type and content together: the first DrmKey was a string, the last is
  // a UINT32.
  EXPECT_EQ(p[1].value.type, Type::Uint32);
  EXPECT_EQ(p[1].value.bits, 7u);
  // A variant inside the variant stays a variant.
  EXPECT_EQ(p[2].value.type, Type::Variant);
  ASSERT_EQ(p[2].value.items.size(), 1u);
  EXPECT_EQ(p[2].value.items[0].as_double(), 0.5);
  EXPECT_EQ(p[3].value.signature, "as");
  ASSERT_EQ(p[3].value.items.size(), 2u);
  EXPECT_EQ(p[3].value.items[1].text, "b");
  EXPECT_TRUE(is_view_into(p[3].value.items[1].text, m.bytes));
}

// Other is not wanted and leaves no property behind. DrmKey comes before Big in the result because
// its first occurrence did, although its value comes from the entry after Big.
TEST(PropertyDict, KeepsOnlyWantedKeysOnceAndBoundsHugeValues) {
  const auto entry = [](std::string name, std::string type, test::Fill value) {
    return [=](Wire& a) { a.st([&](Wire& e) { e.s(name).v(type, value); }); };
  };
  // Ten elements more than the budget, so the array cannot be kept whole.
  const std::size_t count = kPropertyValueBudget + 10;
  const Received m(Message{.signature = "a{sv}", .body = [&](Wire& w) {
                             w.array(8, [&](Wire& a) {
                               entry("DrmKey", "s", [](Wire& v) { v.s("first"); })(a);
                               entry("Other", "t", [](Wire& v) { v.t(1); })(a);
                               entry("Big", "ay", [&](Wire& v) {
                                 v.array(1, [&](Wire& b) {
                                   for (std::size_t i = 0; i < count; ++i) b.y(1);
                                 });
                               })(a);
                               entry("DrmKey", "s", [](Wire& v) { v.s("last"); })(a);
                             });
                           }});
  const std::string_view wanted[] = {"DrmKey", "Big"};
  const auto props = decode_property_dict(m.header, m.bytes, wanted);
  ASSERT_TRUE(props.ok());
  ASSERT_EQ(props->size(), 2u);
  EXPECT_EQ((*props)[0].name, "DrmKey");
  EXPECT_EQ((*props)[0].value.text, "last");
  const Value& big = (*props)[1].value;
  // Elements that are not built are still counted in omitted, so a reader can tell that the value
  // was cut and how long it was. How many are kept is left open, up to the budget.
  EXPECT_EQ(big.items.size() + big.omitted, count);
  EXPECT_LE(big.items.size(), kPropertyValueBudget);
}

// The prefilter indexes wanted keys by length and first byte; a key it
// cannot index (empty, or 64 bytes and more) must still be found, and one of
// those in the reply must still be judged by the full comparison.
TEST(PropertyDict, KeysThePrefilterCannotIndexAreComparedWhole) {
  // 64 is the shortest length the prefilter cannot index, so this key sits exactly on the
  // boundary.
  const std::string long_key(64, 'L');
  const Received m(Message{.signature = "a{sv}", .body = [&](Wire& w) {
                             w.array(8, [&](Wire& a) {
                               for (const std::string& key : {std::string(), long_key, std::string("k")}) {
                                 a.st([&](Wire& e) { e.s(key).v("y", [](Wire& v) { v.y(1); }); });
                               }
                             });
                           }});
  const struct {
    const char* why;
    std::vector<std::string_view> wanted;
    std::vector<std::string_view> kept;
  } cases[] = {
      {"an empty key wanted", {"", "k"}, {"", "k"}},
      {"a 64-byte key wanted", {long_key}, {long_key}},
      {"neither wanted", {"k"}, {"k"}},
  };
  for (const auto& c : cases) {
    const auto props = decode_property_dict(m.header, m.bytes, c.wanted);
    ASSERT_TRUE(props.ok()) << c.why;
    std::vector<std::string_view> kept;
    // The names are views into m.bytes, not into props, so they stay valid after props is
    // destroyed; the comparison is by content.
    for (const Property& p : *props) kept.push_back(p.name);
    EXPECT_EQ(kept, c.kept) << c.why;
  }
}

// An empty dictionary is a success without properties, unlike a body without arguments, which is a
// signature mismatch.
TEST(PropertyDict, AnEmptyDictionaryHasNoEntries) {
  const Received m(
      Message{.signature = "a{sv}", .body = [](Wire& w) { w.array(8, [](Wire&) {}); }});
  const auto props = decode_property_dict(m.header, m.bytes, kKeepK);
  ASSERT_TRUE(props.ok());
  EXPECT_TRUE(props->empty());
}

// The signature must be a{sv} as a whole: a{sv}s begins correctly and is still refused. The bodies
// fit their signatures, so the mismatch is the one thing to report, with the signature found first
// and the required one second.
TEST(PropertyDict, RejectsEveryOtherSignatureAsAMismatch) {
  const struct {
    std::string signature;
    test::Fill body;
  } cases[] = {
      {"", {}},
      {"a{ss}", [](Wire& w) { w.array(8, [](Wire&) {}); }},
      {"ss", [](Wire& w) { w.s("a").s("b"); }},
      {"a{sv}s", [](Wire& w) { w.array(8, [](Wire&) {}).s("x"); }},
  };
  for (const auto& c : cases) {
    const Received m(Message{.signature = c.signature, .body = c.body});
    const auto props = decode_property_dict(m.header, m.bytes, kKeepK);
    ASSERT_FALSE(props.ok()) << c.signature;
    EXPECT_EQ(props.error(), decoding(marshal::SignatureMismatch{c.signature, "a{sv}"}));
  }
}

// The dictionary has its own decoding loop; the breaches that reach it.
TEST(PropertyDict, ReportsBreachesInsideTheDictionary) {
  // trailer is written after the array while the signature stays a{sv}, so those bytes belong to
  // no argument and must be reported as ExcessData.
  const auto dict = [](test::Fill entries, std::vector<std::uint8_t> trailer = {}) {
    return Message{.signature = "a{sv}", .body = [=](Wire& w) {
                     w.array(8, entries);
                     for (const std::uint8_t b : trailer) w.y(b);
                   }};
  };
  // 61 variants inside the entry's variant reach the depth of 64.
  const auto nested = [](int count) {
    return [count](Wire& a) {
      a.st([count](Wire& e) {
        e.s("k").g("v");
        for (int i = 1; i < count; ++i) e.g("v");
        e.g("y").y(1);
      });
    };
  };
  const struct {
    const char* why;
    Message message;
    std::optional<WireError> expected;
  } cases[] = {
      {"a key that is not UTF-8",
       dict([](Wire& a) { a.st([](Wire& e) { e.s("\xFF").v("y", [](Wire& v) { v.y(1); }); }); }),
       decoding(marshal::InvalidUtf8{{0, 1}})},
      {"a value of two types",
       dict([](Wire& a) { a.st([](Wire& e) { e.s("k").v("yy", [](Wire& v) { v.y(1).y(2); }); }); }),
       decoding(marshal::InvalidSignature{})},
      {"an entry overrunning the array", dict([](Wire& a) {
         // Counted from the start of the entry, the key takes bytes 0 to 5 and the signature 6 to
         // 8; three zero bytes bring the end to 12. A UINT64 would have to start at 16 and end at
         // 24, beyond the array.
         a.st([](Wire& e) { e.s("k").g("t").raw({0, 0, 0}); });
       }),
       decoding(marshal::OutOfBounds{})},
      {"variants nested to the limit", dict(nested(61)), kOk},
      {"variants nested beyond the limit", dict(nested(62)),
       decoding(marshal::DepthExceeded{marshal::DepthLimit::Containers})},
      {"bytes after the dictionary", dict([](Wire&) {}, {1}), wire_error::ExcessData{}},
  };
  for (const auto& c : cases) {
    const Received m(c.message);
    const auto props = decode_property_dict(m.header, m.bytes, kKeepK);
    // Success and failure are folded into one optional, so accepted and rejected rows share a
    // single comparison.
    EXPECT_EQ(props.ok() ? kOk : std::optional(props.error()), c.expected) << c.why;
  }
}

// The body is read as a length and text without looking at the signature: a UINT32 of 5 is taken
// for a length with no text behind it and gives nullopt. An empty string is a result and must stay
// distinct from nullopt. Broken text gives nullopt rather than an error.
TEST_P(BothByteOrders, LeadingStringReadsTheFirstStringWhateverTheSignature) {
  const struct {
    const char* why;
    std::string signature;
    test::Fill body;
    std::optional<std::string_view> expected;
  } cases[] = {
      {"one string", "s", [](Wire& w) { w.s("Name has no owner"); }, "Name has no owner"},
      {"a string with a line feed", "s", [](Wire& w) { w.s("a\nb"); }, "a\nb"},
      {"a string and more", "su", [](Wire& w) { w.s("first").u(1); }, "first"},
      {"an empty string", "s", [](Wire& w) { w.s(""); }, ""},
      {"an empty body", "", {}, std::nullopt},
      {"too short for the length", "y", [](Wire& w) { w.y(1); }, std::nullopt},
      {"a length beyond the body", "u", [](Wire& w) { w.u(5); }, std::nullopt},
      {"not valid UTF-8", "s", [](Wire& w) { w.s("\xC3"); }, std::nullopt},
      {"holding a NUL", "s", [](Wire& w) { w.s("a\0b"s); }, std::nullopt},
  };
  for (const auto& c : cases) {
    const Received m(Message{.big_endian = GetParam(),
                             .type = 3,
                             .fields = {field::reply_serial(1), field::error_name("org.x.E")},
                             .signature = c.signature,
                             .body = c.body});
    EXPECT_EQ(leading_string(m.header, m.bytes), c.expected) << c.why;
  }
}

// A header that does not belong to the bytes handed in must not lead to
// reads outside them.
TEST(Body, AHeaderFromElsewhereIsCheckedBeforeTheBodyIsRead) {
  const Received m(Message{.signature = "s", .body = [](Wire& w) { w.s("abc"); }});
  Header past_the_end = m.header;
  // The length is set to 0 so that the offset alone is wrong. A check that subtracted the offset
  // from the size would wrap around, since size - (size + 8) is a huge unsigned number, and would
  // let this header through.
  past_the_end.body_offset = m.bytes.size() + 8;
  past_the_end.body_length = 0;
  Header no_signature = m.header;
  // Put in after parse_header has run, so decode_body has to notice the unclosed struct itself.
  no_signature.signature = "(";
  const struct {
    const char* why;
    Header header;
    MarshalError failure;
  } cases[] = {
      {"a body that starts past the end", past_the_end, marshal::OutOfBounds{}},
      {"a signature that is none", no_signature, marshal::InvalidSignature{}},
  };
  for (const auto& c : cases) {
    const auto args = decode_body(c.header, m.bytes);
    ASSERT_FALSE(args.ok()) << c.why;
    EXPECT_EQ(args.error(), decoding(c.failure)) << c.why;
  }
}

// The padding before an array's first element is that of the element's type:
// for an array of INT16 whose length ends at offset 4 there is none, for the
// array of UINT64 whose length ends at 12 there are four bytes of it.
TEST_P(BothByteOrders, ArrayElementsStartAtTheirOwnAlignment) {
  // Traced from the start of the body: length at 0 to 3, the two INT16 at 4 to 7, the second
  // length at 8 to 11, padding at 12 to 15, the UINT64 at 16. Skipping padding to 8 before the
  // INT16 elements, or none before the UINT64, would read wrong values.
  const Received m(Message{.big_endian = GetParam(), .signature = "anat", .body = [](Wire& w) {
                             w.array(2, [](Wire& a) { a.n(-2).n(3); });
                             w.array(8, [](Wire& a) { a.t(7); });
                           }});
  const auto args = decode_body(m.header, m.bytes);
  ASSERT_TRUE(args.ok());
  ASSERT_EQ(args->size(), 2u);
  const Value& shorts = (*args)[0];
  ASSERT_EQ(shorts.items.size(), 2u);
  EXPECT_EQ(shorts.items[0].as_i64(), -2);
  EXPECT_EQ(shorts.items[1].as_i64(), 3);
  ASSERT_EQ((*args)[1].items.size(), 1u);
  EXPECT_EQ((*args)[1].items[0].bits, 7u);
}

TEST(Body, AHeaderPlacingTheBodyOutsideTheMessageIsOutOfBounds) {
  // With no arguments to read too: the body is out of bounds, not empty.
  for (const Received& m : {Received(Message{.signature = "s", .body = [](Wire& w) { w.s("abc"); }}),
                            Received(Message{})}) {
    SCOPED_TRACE(m.header.signature);
    Header h = m.header;
    // The offset stays right and the length alone reaches 100 bytes past the message, the
    // counterpart of the wrong offset tested above.
    h.body_length += 100;
    const auto args = decode_body(h, m.bytes);
    ASSERT_FALSE(args.ok());
    EXPECT_EQ(args.error(), decoding(marshal::OutOfBounds{}));
    // leading_string has no error to return, so the same bad header must come out as nullopt, even
    // where a readable string is in place.
    EXPECT_EQ(leading_string(h, m.bytes), std::nullopt);
  }
}

}  // namespace
}  // namespace ctl::dbus
