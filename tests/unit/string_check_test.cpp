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

std::string describe(const std::optional<MarshalError>& error) {
  if (!error) return "none";
  if (const auto* nul = std::get_if<marshal::EmbeddedNul>(&*error)) return "EmbeddedNul " + std::to_string(nul->index);
  if (const auto* bad = std::get_if<marshal::InvalidUtf8>(&*error)) {
    return "InvalidUtf8 " + std::to_string(bad->error.valid_up_to) + "," + std::to_string(bad->error.error_len);
  }
  return "another error";
}

std::string describe(const std::optional<Utf8Error>& error) {
  if (!error) return "none";
  return "InvalidUtf8 " + std::to_string(error->valid_up_to) + "," + std::to_string(error->error_len);
}

// Bytes put at one position of an otherwise plain string, and what the check
// then reports for that position (the text's length when the bytes reach its end).
struct Fault {
  const char* name;
  std::string bytes;
  std::string expected;  // with %P for the position
  std::string expected_at_end;  // when the bytes are the last of the text, if different
};

std::string at(std::string pattern, std::size_t position) {
  if (const auto p = pattern.find("%P"); p != std::string::npos) pattern.replace(p, 2, std::to_string(position));
  return pattern;
}

const Fault kFaults[] = {
    {"a NUL", std::string(1, '\0'), "EmbeddedNul %P", ""},
    {"a lone continuation byte", "\x80", "InvalidUtf8 %P,1", ""},
    {"a byte no sequence starts with", "\xFF", "InvalidUtf8 %P,1", ""},
    {"an overlong lead", "\xC0\x80", "InvalidUtf8 %P,1", ""},
    {"a surrogate", "\xED\xA0\x80", "InvalidUtf8 %P,1", ""},
    {"a sequence cut by a plain byte", "\xE2\x82z", "InvalidUtf8 %P,2", ""},
    {"a sequence cut by the end", "\xE2\x82", "InvalidUtf8 %P,2", "InvalidUtf8 %P,0"},
};

// Plain prefixes and suffixes of every length from nothing to four words.
constexpr std::size_t kLongest = 33;

TEST(StrictStrings, EveryFaultIsFoundAtItsIndexAtEveryLengthAndPosition) {
  for (const Fault& fault : kFaults) {
    for (std::size_t before = 0; before <= kLongest; ++before) {
      for (std::size_t after = 0; after <= kLongest - before; ++after) {
        // "a sequence cut by the end" is only cut at the end.
        const bool at_end = after == 0;
        if (!fault.expected_at_end.empty() && !at_end) continue;
        const std::string text = std::string(before, 'a') + fault.bytes + std::string(after, 'b');
        const std::string expected = at(at_end && !fault.expected_at_end.empty() ? fault.expected_at_end : fault.expected, before);
        const Outcome got = read_string(test::Wire().s(text).bytes);
        EXPECT_EQ(describe(got.error), expected) << fault.name << " after " << before << " plain bytes, before " << after;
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
    EXPECT_EQ(describe(read_string(test::Wire().s(text).bytes).error), at("InvalidUtf8 %P,1", bad)) << gap;
    EXPECT_EQ(describe(check_utf8(text)), at("InvalidUtf8 %P,1", bad)) << gap;
    std::string with_nul = text;
    with_nul.back() = '\0';
    EXPECT_EQ(describe(read_string(test::Wire().s(with_nul).bytes).error), at("EmbeddedNul %P", bad)) << gap;
  }
}

TEST(StrictStrings, ValidTextOfEveryLengthIsReadWhole) {
  const std::string sequences[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\x7F"};
  for (const std::string& sequence : sequences) {
    for (std::size_t before = 0; before <= kLongest; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}}) {
        const std::string text = std::string(before, 'a') + sequence + std::string(after, 'b');
        const std::vector<std::uint8_t> bytes = test::Wire().s(text).bytes;
        const Outcome got = read_string(bytes);
        EXPECT_EQ(describe(got.error), "none") << before << " + " << sequence.size() << " + " << after;
        EXPECT_EQ(got.text, text);
        EXPECT_EQ(describe(check_utf8(text)), "none");
      }
    }
  }
}

TEST(StrictStrings, TheUtf8CheckAloneReportsTheSameIndex) {
  // The handshake checks its lines with check_utf8 alone, word scan included.
  for (const Fault& fault : kFaults) {
    if (fault.bytes[0] == '\0') continue;  // NUL is valid UTF-8
    for (std::size_t before = 0; before <= kLongest; ++before) {
      const std::string text = std::string(before, 'a') + fault.bytes;
      const std::string expected = at(fault.expected_at_end.empty() ? fault.expected : fault.expected_at_end, before);
      EXPECT_EQ(describe(check_utf8(text)), expected) << fault.name << " after " << before;
    }
  }
}

}  // namespace
}  // namespace ctl::dbus
