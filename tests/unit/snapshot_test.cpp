/*
 * Checks how decoded properties become a StatusSnapshot and how a single value becomes text. Small
 * builders make the dbus::Value objects by hand, so no wire bytes are parsed. The numeric fields
 * tested demand an exact type and otherwise keep their defaults, whereas a text field takes a
 * value of another type in rendered form, the same text that property_text gives.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbus/body.hpp"
#include "query/build_snapshot.hpp"
#include "query/property_text.hpp"
#include "query/value_text.hpp"

namespace ctl::query {
namespace {

using dbus::Property;
using dbus::Type;
using dbus::Value;

// Sets only type, signature and bits; callers add text, items or omitted themselves and must pass
// a signature that fits the type, as nothing here checks it.
Value basic(Type type, std::string_view sig, std::uint64_t bits) {
  Value v;
  v.type = type;
  v.signature = sig;
  v.bits = bits;
  return v;
}
Value u64(std::uint64_t n) { return basic(Type::Uint64, "t", n); }
Value u32(std::uint32_t n) { return basic(Type::Uint32, "u", n); }
Value dbl(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return basic(Type::Double, "d", bits);
}
Value str(std::string_view text) {
  Value v = basic(Type::String, "s", 0);
  v.text = text;
  return v;
}
// The variant's own signature stays v whatever it holds, so the u in VARIANT<u> 7 can only come
// from the inner value.
Value variant(Value inner) {
  Value v = basic(Type::Variant, "v", 0);
  v.items.push_back(std::move(inner));
  return v;
}

// One variant around a value is looked through, a second is not. A UINT32 of 7 is not widened to
// UINT64 but leaves the default 0. Keys may repeat, and the later entry overwrites the earlier
// one, so 1 and then 2 gives 2.
TEST(Snapshot, ExactTypesOneVariantLevelDefaultsOtherwise) {
  const struct {
    const char* name;
    std::vector<Property> dict;
    std::uint64_t vram;
    double ratio;
  } cases[] = {
      {"empty dictionary", {}, 0, 0.0},
      {"UINT64 accepted", {{"VramTotal", u64(8)}}, 8, 0.0},
      {"UINT32 is not UINT64", {{"VramTotal", u32(7)}}, 0, 0.0},
      {"variant holding UINT64", {{"VramTotal", variant(u64(8))}}, 8, 0.0},
      {"variant in variant not looked through", {{"VramTotal", variant(variant(u64(8)))}}, 0, 0.0},
      {"DOUBLE ratio", {{"BoostRatio", dbl(0.25)}}, 0, 0.25},
      {"UINT64 ratio is not DOUBLE", {{"BoostRatio", u64(1)}}, 0, 0.0},
      {"last duplicate wins", {{"VramTotal", u64(1)}, {"VramTotal", u64(2)}}, 2, 0.0},
      {"keys are case-sensitive", {{"vramtotal", u64(9)}}, 0, 0.0},
  };
  for (const auto& c : cases) {
    const StatusSnapshot s = build_snapshot(c.dict);
    EXPECT_EQ(s.VramTotal, c.vram) << c.name;
    EXPECT_EQ(s.BoostRatio, c.ratio) << c.name;
  }
}

// These defaults stand for missing keys; the report prints them unchanged.
TEST(Snapshot, TextFieldDefaults) {
  const StatusSnapshot s = build_snapshot({});
  EXPECT_EQ(s.DrmKey, "?");
  EXPECT_EQ(s.CurrentUnit, "(none)");
  EXPECT_EQ(s.PrevCgroup, "(none)");
}

// Distinct values, so that a key wired to another field shows.
TEST(Snapshot, EachKeyFillsItsOwnField) {
  const StatusSnapshot s = build_snapshot(std::vector<Property>{
      {"VramTotal", u64(1)},
      {"BoostedBytes", u64(2)},
      {"BoostRatio", dbl(0.5)},
      {"AppSliceCeiling", u64(3)},
      {"SessionSliceLow", u64(4)},
      {"DrmKey", str("226:0")},
      {"CurrentUnit", variant(str("game.scope"))},
      {"PrevCgroup", u32(7)},
  });
  EXPECT_EQ(s.VramTotal, 1u);
  EXPECT_EQ(s.BoostedBytes, 2u);
  EXPECT_EQ(s.BoostRatio, 0.5);
  EXPECT_EQ(s.AppSliceCeiling, 3u);
  EXPECT_EQ(s.SessionSliceLow, 4u);
  EXPECT_EQ(s.DrmKey, "226:0");
  EXPECT_EQ(s.CurrentUnit, "game.scope");
  // A text field does not fall back to (none) on another type: the number is rendered with its
  // type name in front.
  EXPECT_EQ(s.PrevCgroup, "UINT32 7");
}

// A string on its own or in one variant is written bare, with control characters removed; inside
// an array or structure it is quoted, and controls, quotes and backslashes in an array's strings
// are escaped instead. Emptiness is judged before the removal: an empty string gives (none), one
// of controls only gives empty text. Removal goes by code point, so the bytes c2 85 are dropped
// while c2 a0, with the same first byte, stay.
TEST(PropertyText, ByContent) {
  Value array_with_newline = basic(Type::Array, "as", 0);
  array_with_newline.items = {str("a\nb"), str("c")};
  Value array_with_controls = basic(Type::Array, "as", 0);
  array_with_controls.items = {str("a\xc2\x85" "b\x1b" "c\xc3\xa9")};
  Value cut_short = basic(Type::Array, "ay", 0);
  // One element kept and 3 omitted stand for an array of 4: the text lists the first and counts
  // the rest.
  cut_short.items = {basic(Type::Byte, "y", 1)};
  cut_short.omitted = 3;
  Value array_with_quotes = basic(Type::Array, "as", 0);
  // The second string holds a single backslash in memory, which the rendered text doubles.
  array_with_quotes.items = {str("say \"hi\""), str("C:\\dir")};
  Value strukt = basic(Type::Struct, "(us)", 0);
  strukt.items = {u32(7), str("x")};
  const struct {
    const char* name;
    Value value;
    const char* text;
  } cases[] = {
      {"empty string", str(""), "(none)"},
      {"C0 controls and DEL removed", str("a\nb\tc\x1b" "d\x7f"), "abcd"},
      {"C1 control removed, other non-ASCII kept", str("caf\xc3\xa9\xc2\x85!"), "caf\xc3\xa9!"},
      {"the characters after the C1 controls kept", str("\xc2\xa0\xc2\xa9 2026"), "\xc2\xa0\xc2\xa9 2026"},
      {"only controls give empty text", str("\n\t"), ""},
      {"UINT64 in decimal", u64(42), "42"},
      {"DOUBLE with two decimals", dbl(1.5), "1.50"},
      {"DOUBLE tie to even", dbl(0.125), "0.12"},
      {"variant holding string", variant(str("x\ny")), "xy"},
      {"UINT32 rendered", u32(7), "UINT32 7"},
      {"BOOLEAN rendered", basic(Type::Boolean, "b", 1), "BOOLEAN true"},
      {"variant wrapping kept", variant(u32(7)), "VARIANT<u> 7"},
      {"variant in variant", variant(variant(u64(8))), "VARIANT<v> VARIANT<t> 8"},
      {"array keeps one line", array_with_newline, "ARRAY<as> [\"a\\nb\", \"c\"]"},
      {"controls inside an array escaped by code point, the bytes after kept",
       array_with_controls, "ARRAY<as> [\"a\\u{85}b\\u{1b}c\xc3\xa9\"]"},
      {"quotes and backslashes inside an array escaped", array_with_quotes,
       "ARRAY<as> [\"say \\\"hi\\\"\", \"C:\\\\dir\"]"},
      {"struct", strukt, "STRUCT<(us)> (7, \"x\")"},
      {"huge array shown by its first elements", cut_short, "ARRAY<ay> [1, ... 3 more]"},
  };
  for (const auto& c : cases) EXPECT_EQ(property_text(c.value), c.text) << c.name;
}

}  // namespace
}  // namespace ctl::query
