// The strict string checks at every length and position: the reader scans a
// word at a time and then the overlapping last word, so a fault in either
// shows only at some lengths and some positions.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dbus/reader.hpp"
#include "dbus/utf8.hpp"
#include "wire_builder.hpp"

namespace ctl::dbus {
namespace {

struct Outcome {
  std::optional<MarshalError> error;
  std::string_view text;
};

Outcome read_string(const std::vector<std::uint8_t>& bytes) {
  Reader reader(bytes, false, 0, bytes.size());
  const std::string_view text = reader.string();
  return {reader.error(), text};
}

// Bytes put at one position of an otherwise plain string, and what the check
// then reports for that position.
struct Fault {
  const char* name;
  std::string bytes;
  std::optional<std::size_t> invalid_length;  // UTF-8 error's length; none: a NUL
  std::optional<std::size_t> length_at_end;   // when the bytes are the last of the text, if different
};

const Fault kFaults[] = {
    {"a NUL", std::string(1, '\0'), {}, {}},
    {"a lone continuation byte", "\x80", 1, {}},
    {"a byte no sequence starts with", "\xFF", 1, {}},
    {"an overlong lead", "\xC0\x80", 1, {}},
    {"a surrogate", "\xED\xA0\x80", 1, {}},
    {"an overlong three-byte form", "\xE0\x9F\xBF", 1, {}},
    {"an overlong four-byte form", "\xF0\x8F\xBF\xBF", 1, {}},
    {"a code point above U+10FFFF", "\xF4\x90\x80\x80", 1, {}},
    // The other side of each narrowed second byte: no continuation byte at all.
    {"E0 followed by a lead byte", "\xE0\xC3\xA9", 1, {}},
    {"ED followed by a plain byte", "\xEDz", 1, {}},
    {"F0 followed by a lead byte", "\xF0\xC3\xA9", 1, {}},
    {"F4 followed by a plain byte", "\xF4z", 1, {}},
    {"a sequence cut by a plain byte", "\xE2\x82z", 2, {}},
    {"a sequence cut by the end", "\xE2\x82", 2, 0},
};

Utf8Error utf8_error(const Fault& fault, std::size_t position, bool at_end) {
  return {position, at_end && fault.length_at_end ? *fault.length_at_end : *fault.invalid_length};
}

// What check_utf8 found: nothing, or the first break.
std::optional<Utf8Error> utf8_verdict(std::string_view text) {
  auto valid = check_utf8(text);
  if (valid) return std::nullopt;
  return valid.error();
}

MarshalError expected_error(const Fault& fault, std::size_t position, bool at_end) {
  if (!fault.invalid_length) return marshal::EmbeddedNul{position};
  return marshal::InvalidUtf8{utf8_error(fault, position, at_end)};
}

// Plain prefixes and suffixes of every length from nothing to four words.
constexpr std::size_t kLongest = 33;

TEST(StrictStrings, EveryFaultIsFoundAtItsIndexAtEveryLengthAndPosition) {
  for (const Fault& fault : kFaults) {
    for (std::size_t before = 0; before <= kLongest; ++before) {
      for (std::size_t after = 0; after <= kLongest - before; ++after) {
        // "a sequence cut by the end" is only cut at the end.
        const bool at_end = after == 0;
        if (fault.length_at_end && !at_end) continue;
        const std::string text = std::string(before, 'a') + fault.bytes + std::string(after, 'b');
        const Outcome got = read_string(test::Wire().s(text).bytes);
        EXPECT_EQ(got.error, expected_error(fault, before, at_end))
            << fault.name << " after " << before << " plain bytes, before " << after;
        EXPECT_TRUE(got.text.empty());
      }
    }
  }
}

TEST(StrictStrings, AFaultAfterValidSequencesIsReportedWhereItIs) {
  // The first non-ASCII byte ends the fast scan; the check goes on from there.
  for (std::size_t gap = 0; gap <= kLongest; ++gap) {
    const std::string text = "\xC3\xA9" + std::string(gap, 'c') + "\xF0\x9F\x98\x80" + std::string(gap, 'd') + "\x80";
    const std::size_t bad = 2 + gap + 4 + gap;
    const Utf8Error invalid{bad, 1};
    EXPECT_EQ(read_string(test::Wire().s(text).bytes).error, MarshalError(marshal::InvalidUtf8{invalid})) << gap;
    EXPECT_EQ(utf8_verdict(text), invalid) << gap;
    std::string with_nul = text;
    with_nul.back() = '\0';
    EXPECT_EQ(read_string(test::Wire().s(with_nul).bytes).error, MarshalError(marshal::EmbeddedNul{bad})) << gap;
  }
}

TEST(StrictStrings, ValidTextOfEveryLengthIsReadWhole) {
  // Plain ones, and the edges of the second byte's range after each lead byte
  // that narrows it (U+0800, U+D7FF, U+E000, U+10000, U+3FFFF, U+10FFFF).
  const std::string sequences[] = {"a", "\x7F", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                   "\xE0\xA0\x80", "\xE0\xBF\xBF", "\xED\x80\x80", "\xED\x9F\xBF",
                                   "\xEE\x80\x80", "\xF0\x90\x80\x80", "\xF0\xBF\xBF\xBF",
                                   "\xF4\x80\x80\x80", "\xF4\x8F\xBF\xBF"};
  for (const std::string& sequence : sequences) {
    for (std::size_t before = 0; before <= kLongest; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}}) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, 'b');
        const std::vector<std::uint8_t> bytes = test::Wire().s(text).bytes;
        const Outcome got = read_string(bytes);
        EXPECT_EQ(got.error, std::nullopt) << before << " + " << sequence.size() << " + " << after;
        EXPECT_EQ(got.text, text);
        EXPECT_EQ(utf8_verdict(text), std::nullopt);
      }
    }
  }
}

TEST(StrictStrings, TheUtf8CheckAloneReportsTheSameIndex) {
  // The handshake checks its lines with check_utf8 alone, word scan included.
  for (const Fault& fault : kFaults) {
    if (!fault.invalid_length) continue;  // NUL is valid UTF-8
    for (std::size_t before = 0; before <= kLongest; ++before) {
      const std::string text = std::string(before, 'a') + fault.bytes;
      EXPECT_EQ(utf8_verdict(text), utf8_error(fault, before, true))
          << fault.name << " after " << before;
    }
  }
}

}  // namespace
}  // namespace ctl::dbus
