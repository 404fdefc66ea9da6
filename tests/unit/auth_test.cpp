#include "dbus/auth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bus_errors/bus_error_text.hpp"

namespace ctl::dbus {
namespace {

using namespace std::string_literals;

const std::string kGuid = "0123456789abcdef0123456789abcdef";

std::string failed(const std::string& message) {
  return "D-Bus handshake failed: " + message;
}

// What the client made of each server line: "send <bytes>", "done <bytes> <guid>
// fd=<0|1>", or the text of the failure, after which the dialogue stops.
std::vector<std::string> run(AuthClient& client, const std::vector<std::string>& lines) {
  std::vector<std::string> transcript;
  for (const auto& line : lines) {
    auto step = client.on_line(line);
    if (!step) {
      transcript.push_back(bus_error_text(step.error()));
      break;
    }
    if (const auto* send = std::get_if<AuthClient::Send>(&*step)) {
      transcript.push_back("send " + send->bytes);
    } else {
      const auto& done = std::get<AuthClient::Begin>(*step);
      transcript.push_back("done " + done.bytes + " " + done.server_guid +
                           (done.unix_fd ? " fd=1" : " fd=0"));
    }
  }
  return transcript;
}

TEST(AuthClient, StartsWithNulAndExternalForTheHexOfTheDecimalUid) {
  EXPECT_EQ(AuthClient(1000, true, std::nullopt).start(), "\0AUTH EXTERNAL 31303030\r\n"s);
  EXPECT_EQ(AuthClient(0, false, std::nullopt).start(), "\0AUTH EXTERNAL 30\r\n"s);
}

struct Dialogue {
  const char* why;
  bool offer_unix_fd;
  std::optional<std::string> expected_guid;
  std::vector<std::string> lines;
  std::vector<std::string> transcript;
};

TEST(AuthClient, AnswersEachServerLine) {
  const std::string ok = "OK " + kGuid + "\r\n";
  const std::string begin = "done BEGIN\r\n " + kGuid;
  const std::string negotiate = "send NEGOTIATE_UNIX_FD\r\n";
  const Dialogue cases[] = {
      // Success.
      {"OK without descriptor passing begins at once", false, {}, {ok}, {begin + " fd=0"}},
      {"AGREE_UNIX_FD turns descriptor passing on",
       true,
       {},
       {ok, "AGREE_UNIX_FD\r\n"},
       {negotiate, begin + " fd=1"}},
      {"ERROR to NEGOTIATE_UNIX_FD only leaves it off",
       true,
       {},
       {ok, "ERROR no fds\r\n"},
       {negotiate, begin + " fd=0"}},
      {"the expected guid matches whatever its case",
       false,
       "0123456789ABCDEF0123456789ABCDEF",
       {ok},
       {begin + " fd=0"}},
      {"the expected guid matches in UUID form",
       false,
       "urn:uuid:01234567-89ab-cdef-0123-456789abcdef",
       {ok},
       {begin + " fd=0"}},

      // Answers to AUTH.
      {"another server guid",
       false,
       "{11111111-89ab-cdef-0123-456789abcdef}",
       {ok},
       {failed("Server GUID mismatch: expected {11111111-89ab-cdef-0123-456789abcdef}, got " +
               kGuid)}},
      {"REJECTED with one mechanism",
       false,
       {},
       {"REJECTED ANONYMOUS\r\n"},
       {failed("EXTERNAL rejected by the server. Accepted mechanisms: [ANONYMOUS]")}},
      {"REJECTED with several mechanisms",
       false,
       {},
       {"REJECTED EXTERNAL DBUS_COOKIE_SHA1 ANONYMOUS\r\n"},
       {failed("EXTERNAL rejected by the server. Accepted mechanisms: "
               "[EXTERNAL, DBUS_COOKIE_SHA1, ANONYMOUS]")}},
      {"bare REJECTED",
       false,
       {},
       {"REJECTED\r\n"},
       {failed("EXTERNAL rejected by the server. Accepted mechanisms: []")}},
      {"ERROR is quoted whole, tab and line end included",
       false,
       {},
       {"ERROR no\tway\r\n"},
       {failed("Received error from server: ERROR no\tway\r\n")}},
      {"DATA is shown in lower-case hex",
       false,
       {},
       {"DATA 4A4b\r\n"},
       {failed("Unexpected command from server: DATA 4a4b")}},
      {"DATA without data",
       false,
       {},
       {"DATA\r\n"},
       {failed("Unexpected command from server: DATA")}},
      {"AGREE_UNIX_FD before OK",
       true,
       {},
       {"AGREE_UNIX_FD\r\n"},
       {failed("Unexpected command from server: AGREE_UNIX_FD")}},
      {"AUTH from the server",
       false,
       {},
       {"AUTH EXTERNAL 3130\r\n"},
       {failed("Unexpected command from server: AUTH EXTERNAL 3130")}},
      {"OK again in answer to NEGOTIATE_UNIX_FD",
       true,
       {},
       {ok, ok},
       {negotiate, failed("Unexpected command from server: OK " + kGuid)}},
      {"REJECTED in answer to NEGOTIATE_UNIX_FD",
       true,
       {},
       {ok, "REJECTED  A  B\r\n"},
       {negotiate, failed("Unexpected command from server: REJECTED A B")}},

      // Lines that do not parse, whatever the state.
      {"OK without guid", false, {}, {"OK\r\n"}, {failed("Missing OK server GUID!")}},
      {"OK with a short guid", false, {}, {"OK 1234deadbeef\r\n"}, {"Invalid GUID"}},
      {"OK with a UUID",
       false,
       {},
       {"OK 01234567-89ab-cdef-0123-456789abcdef\r\n"},
       {"Invalid GUID"}},
      {"unknown verb",
       false,
       {},
       {"HELLO there\r\n"},
       {failed("Unknown command: HELLO there\r\n")}},
      {"verbs are case-sensitive",
       true,
       {},
       {ok, "agree_unix_fd\r\n"},
       {negotiate, failed("Unknown command: agree_unix_fd\r\n")}},
      {"odd DATA", false, {}, {"DATA 313\r\n"}, {failed("Invalid hexcode: Odd number of digits")}},
      {"DATA with a bad digit",
       false,
       {},
       {"DATA 3x\r\n"},
       {failed("Invalid hexcode: Invalid character 'x' at position 1")}},
      {"AUTH with bad data",
       false,
       {},
       {"AUTH ANONYMOUS 31zz\r\n"},
       {failed("Invalid hexcode: Invalid character 'z' at position 2")}},
      {"AUTH with another mechanism",
       false,
       {},
       {"AUTH DBUS_COOKIE_SHA1\r\n"},
       {failed("Unsupported mechanism: DBUS_COOKIE_SHA1")}},
      {"a line that is not UTF-8",
       false,
       {},
       {"OK \xff\r\n"},
       {failed("invalid utf-8 sequence of 1 bytes from index 3")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    AuthClient client(1000, c.offer_unix_fd, c.expected_guid);
    EXPECT_EQ(run(client, c.lines), c.transcript);
  }
}

TEST(FindAuthLine, FindsCompleteLinesAndRejectsBadOnes) {
  const std::string longest(kMaxAuthLine, 'x');
  const struct {
    const char* why;
    std::string buffered;
    std::optional<std::size_t> length;  // nullopt: wait for more
    std::string failure;                // when not empty
  } cases[] = {
      {"nothing yet", "", std::nullopt, ""},
      {"no line feed yet", "OK 12\r", std::nullopt, ""},
      {"one line", "OK\r\n", 4, ""},
      {"a line and the start of a message", "BEGIN\r\nl\1\0\1"s, 7, ""},
      {"bare line feed", "OK\n", std::nullopt, failed("Invalid line ending in handshake")},
      {"line feed alone", "\n", std::nullopt, failed("Invalid line ending in handshake")},
      {"the longest line", longest.substr(1) + "\r\n", kMaxAuthLine + 1, ""},
      {"one byte too long", longest + "\r\n", std::nullopt, failed("Handshake line too long")},
      {"a partial line at the limit", longest, std::nullopt, ""},
      {"a partial line past the limit", longest + "x", std::nullopt,
       failed("Handshake line too long")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto found = find_auth_line(c.buffered);
    if (c.failure.empty()) {
      ASSERT_TRUE(found.ok()) << bus_error_text(found.error());
      EXPECT_EQ(*found, c.length);
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(bus_error_text(found.error()), c.failure);
    }
  }
}

}  // namespace
}  // namespace ctl::dbus
