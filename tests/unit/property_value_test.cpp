// A property's value from the reply to its text: how deep a value may nest,
// where a long array starts to be abbreviated, and how a dictionary is
// written as opposed to an array.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "dbus/body.hpp"
#include "dbus/message.hpp"
#include "query/property_text.hpp"
#include "wire_builder.hpp"

namespace ctl::dbus {
namespace {

using test::Fill;
using test::Message;
using test::Wire;

constexpr std::string_view kKeep[] = {"k"};

// The reply {"k": <a value of this signature, written by fill>}, decoded;
// the outcome as a word and, when decoded, the text of the value.
struct Decoded {
  std::string outcome;  // "ok", "structures", "arrays", "containers" or "other"
  std::string text;
};

Decoded decode(const std::string& signature, const Fill& fill) {
  const auto bytes = Message{.signature = "a{sv}", .body = [&](Wire& w) {
                               w.array(8, [&](Wire& a) { a.st([&](Wire& e) { e.s("k").v(signature, fill); }); });
                             }}.build();
  const auto header = parse_header(bytes);
  if (!header) return {"header", ""};
  const auto props = decode_property_dict(*header, bytes, kKeep);
  if (!props) {
    const auto* body = std::get_if<wire_error::BodyDecoding>(&props.error());
    const auto* depth = body ? std::get_if<marshal::DepthExceeded>(&body->failure) : nullptr;
    if (!depth) return {"other", ""};
    switch (depth->limit) {
      case marshal::DepthLimit::Structures: return {"structures", ""};
      case marshal::DepthLimit::Arrays: return {"arrays", ""};
      case marshal::DepthLimit::Containers: return {"containers", ""};
    }
  }
  if (props->size() != 1) return {"other", ""};
  return {"ok", query::property_text(props->front().value)};
}

// `variants` variants around `structures` structures around the byte 7.
std::string nested_signature(int variants, int structures) {
  if (variants > 0) return "v";
  return std::string(structures, '(') + "y" + std::string(structures, ')');
}
Fill nested_value(int variants, int structures) {
  if (variants > 0) {
    return [=](Wire& w) { w.v(nested_signature(variants - 1, structures), nested_value(variants - 1, structures)); };
  }
  return [=](Wire& w) {
    if (structures == 0) {
      w.y(7);
    } else {
      w.st(nested_value(0, structures - 1));
    }
  };
}

TEST(PropertyDepth, NestedToEachLimitIsAcceptedAndOneMoreIsRefused) {
  // The entry's variant already sits in three containers (array, entry,
  // variant); every variant below starts a signature of its own.
  const struct {
    const char* name;
    int variants, structures;
    const char* outcome;
  } cases[] = {
      {"31 structures", 0, 31, "ok"},
      {"32 structures", 0, 32, "ok"},
      {"33 structures", 0, 33, "structures"},
      {"32 structures at 64 containers", 29, 32, "ok"},
      {"32 structures at 65 containers", 30, 32, "containers"},
      {"31 structures at 64 containers", 30, 31, "ok"},
      {"31 structures at 65 containers", 31, 31, "containers"},
  };
  for (const auto& c : cases) {
    const Decoded got = decode(nested_signature(c.variants, c.structures), nested_value(c.variants, c.structures));
    EXPECT_EQ(got.outcome, c.outcome) << c.name;
  }
}

TEST(PropertyDepth, ThirtyTwoArraysAreAcceptedAndOneMoreIsRefused) {
  for (const int count : {32, 33}) {
    Fill fill = [](Wire& w) { w.y(7); };
    for (int i = 0; i < count; ++i) fill = [inner = fill](Wire& w) { w.array(1, inner); };
    const Decoded got = decode(std::string(count, 'a') + "y", fill);
    EXPECT_EQ(got.outcome, count == 32 ? "ok" : "arrays") << count;
  }
}

TEST(PropertyText, ALongArrayIsAbbreviatedFromTheFirstElementPastTheBudget) {
  // The array itself is one of the Values a property may build.
  const std::size_t kept = kPropertyValueBudget - 1;
  for (const std::size_t length : {kept - 1, kept, kept + 1, kept + 2}) {
    const Decoded got = decode("ay", [&](Wire& w) {
      w.array(1, [&](Wire& a) {
        for (std::size_t i = 0; i < length; ++i) a.y(static_cast<std::uint8_t>(i % 10));
      });
    });
    ASSERT_EQ(got.outcome, "ok") << length;
    std::string expected = "ARRAY<ay> [";
    for (std::size_t i = 0; i < std::min(length, kept); ++i) expected += (i ? ", " : "") + std::to_string(i % 10);
    if (length > kept) expected += ", ... " + std::to_string(length - kept) + " more";
    EXPECT_EQ(got.text, expected + "]") << length;
  }
}

TEST(PropertyText, AnArrayMetOnceTheBudgetIsSpentIsShownByItsCountAlone) {
  // The structure and its first array are two of the Values; the first
  // array's elements take the rest, and the second array keeps none.
  const std::size_t kept = kPropertyValueBudget - 2;
  const Decoded got = decode("(ayay)", [&](Wire& w) {
    w.st([&](Wire& s) {
      s.array(1, [&](Wire& a) {
        for (std::size_t i = 0; i < kept + 5; ++i) a.y(1);
      });
      s.array(1, [](Wire& a) { a.y(2).y(2).y(2); });
    });
  });
  ASSERT_EQ(got.outcome, "ok");
  std::string expected = "STRUCT<(ayay)> ([";
  for (std::size_t i = 0; i < kept; ++i) expected += i ? ", 1" : "1";
  EXPECT_EQ(got.text, expected + ", ... 5 more], [... 3 more])");
}

TEST(PropertyText, ADictionaryIsWrittenInBracesWithColonsAnArrayInBrackets) {
  const auto entries = [](Wire& a) {
    a.st([](Wire& e) { e.s("a").u(1); });
    a.st([](Wire& e) { e.s("b").u(2); });
  };
  const struct {
    const char* name;
    std::string signature;
    Fill fill;
    std::string text;
  } cases[] = {
      {"dictionary", "a{su}", [&](Wire& w) { w.array(8, entries); }, "ARRAY<a{su}> {\"a\": 1, \"b\": 2}"},
      {"array of structures", "a(su)", [&](Wire& w) { w.array(8, entries); }, "ARRAY<a(su)> [(\"a\", 1), (\"b\", 2)]"},
      {"empty dictionary", "a{su}", [](Wire& w) { w.array(8, [](Wire&) {}); }, "ARRAY<a{su}> {}"},
      {"empty array", "au", [](Wire& w) { w.array(4, [](Wire&) {}); }, "ARRAY<au> []"},
      {"dictionary of variants", "a{sv}",
       [](Wire& w) { w.array(8, [](Wire& a) { a.st([](Wire& e) { e.s("x").v("u", [](Wire& v) { v.u(3); }); }); }); },
       "ARRAY<a{sv}> {\"x\": VARIANT<u> 3}"},
      {"array of dictionaries", "aa{yu}",
       [](Wire& w) {
         w.array(4, [](Wire& outer) {
           outer.array(8, [](Wire& a) { a.st([](Wire& e) { e.y(1).u(2); }); });
           outer.array(8, [](Wire&) {});
         });
       },
       "ARRAY<aa{yu}> [{1: 2}, {}]"},
      {"dictionary in a structure", "(ya{ys})",
       [](Wire& w) { w.st([](Wire& s) { s.y(9).array(8, [](Wire& a) { a.st([](Wire& e) { e.y(1).s("z"); }); }); }); },
       "STRUCT<(ya{ys})> (9, {1: \"z\"})"},
  };
  for (const auto& c : cases) {
    const Decoded got = decode(c.signature, c.fill);
    ASSERT_EQ(got.outcome, "ok") << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

}  // namespace
}  // namespace ctl::dbus
