// A property from the bytes of a GetAll reply to the text the report shows:
// the decoder and the rendering together, as a user meets them.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "dbus/body.hpp"
#include "query/property_text.hpp"
#include "wire_builder.hpp"

namespace ctl::query {
namespace {

using test::Message;
using test::Wire;

constexpr std::string_view kWanted[] = {"Prop"};

// The reply a{sv} {"Prop": <type: value>}, decoded as the query decodes it,
// then rendered; or the failure the decoder gives.
common::Result<std::string, dbus::WireError> shown(bool big_endian, const std::string& type,
                                                   const test::Fill& value) {
  const Message m{.big_endian = big_endian, .signature = "a{sv}", .body = [&](Wire& w) {
                    w.array(8,
                            [&](Wire& a) { a.st([&](Wire& e) { e.s("Prop").v(type, value); }); });
                  }};
  const std::vector<std::uint8_t> bytes = m.build();
  const auto header = dbus::parse_header(bytes);
  EXPECT_TRUE(header.ok());
  if (!header) return common::fail(header.error());
  auto props = dbus::decode_property_dict(*header, bytes, kWanted);
  if (!props) return common::fail(std::move(props).error());
  EXPECT_EQ(props->size(), 1u);
  if (props->size() != 1) return std::string("(no property)");
  return property_text((*props)[0].value);
}

TEST(DecodedPropertyText, ABooleanIsZeroOrOneAndNothingElse) {
  const struct {
    std::uint32_t raw;
    std::optional<std::string> text;  // none: refused
  } cases[] = {
      {0, "BOOLEAN false"}, {1, "BOOLEAN true"},         {2, std::nullopt},
      {256, std::nullopt},  {0xFFFFFFFFu, std::nullopt},
  };
  for (const bool big_endian : {false, true}) {
    for (const auto& c : cases) {
      const auto text = shown(big_endian, "b", [&](Wire& v) { v.b(c.raw); });
      if (c.text) {
        ASSERT_TRUE(text.ok()) << c.raw;
        EXPECT_EQ(*text, *c.text) << c.raw << (big_endian ? " big-endian" : "");
      } else {
        ASSERT_FALSE(text.ok()) << c.raw;
        EXPECT_EQ(text.error(), test::decoding(dbus::marshal::InvalidBoolean{c.raw})) << c.raw;
      }
    }
  }
}

// "ARRAY<ay> [" then `shown` ones, then the count of the rest, if any.
std::string byte_array_text(std::size_t shown_items, std::size_t more) {
  std::string text = "ARRAY<ay> [";
  for (std::size_t i = 0; i < shown_items; ++i) text += i ? ", 1" : "1";
  if (more) text += ", ... " + std::to_string(more) + " more";
  return text + "]";
}

std::string ending(const std::string& text) {
  return text.substr(text.size() - std::min<std::size_t>(text.size(), 24));
}

TEST(DecodedPropertyText, AHugeArrayShowsItsFirst4095ElementsAndCountsTheRest) {
  // A property value is kept as at most 4096 values: the array and 4095 of
  // its elements.
  const struct {
    std::size_t elements, shown, more;
  } cases[] = {
      {1, 1, 0},       {4094, 4094, 0}, {4095, 4095, 0},
      {4096, 4095, 1}, {4097, 4095, 2}, {10000, 4095, 5905},
  };
  for (const auto& c : cases) {
    const auto text = shown(false, "ay", [&](Wire& v) {
      v.array(1, [&](Wire& a) {
        for (std::size_t i = 0; i < c.elements; ++i) a.y(1);
      });
    });
    ASSERT_TRUE(text.ok()) << c.elements;
    // Thousands of elements: on a mismatch, the length and the end say enough.
    const std::string expected = byte_array_text(c.shown, c.more);
    EXPECT_TRUE(*text == expected)
        << c.elements << " elements: " << text->size() << " characters ending \"" << ending(*text)
        << "\", not " << expected.size() << " ending \"" << ending(expected) << '"';
  }
  // Spelt out where the count starts.
  const auto one_over = shown(false, "ay", [](Wire& v) {
    v.array(1, [](Wire& a) {
      for (int i = 0; i < 4096; ++i) a.y(7);
    });
  });
  ASSERT_TRUE(one_over.ok());
  // "ARRAY<ay> [", 4095 digits with 4094 ", " between them, ", ... 1 more]".
  EXPECT_EQ(one_over->size(), 12307u);
  const std::string tail = "7, 7, ... 1 more]";
  ASSERT_GE(one_over->size(), tail.size());
  EXPECT_EQ(one_over->substr(one_over->size() - tail.size()), tail);
}

}  // namespace
}  // namespace ctl::query
