/*
 * Drives the client side of the D-Bus authentication handshake without a socket. AuthClient is fed
 * server lines as strings, and run records the bytes it wants sent, the point where it begins, or
 * the failure that ends the exchange; a table compares whole transcripts. The opening bytes from
 * start are checked separately, and so is find_auth_line, which finds the end of a complete line
 * in a buffer.
 */
#include "dbus/auth.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>


namespace ctl::dbus {
namespace {

using namespace std::string_literals;

// The bare 32-digit form is what OK must carry: the same guid sent there as a UUID is InvalidGuid,
// although the expected guid may be written that way.
const std::string kGuid = "0123456789abcdef0123456789abcdef";

WireError failed(HandshakeFailure failure) {
  return wire_error::Handshake{std::move(failure)};
}

// What the client made of each server line: "send <bytes>" or "done <bytes>
// <guid> fd=<0|1>"; a failure stops the dialogue.
struct Transcript {
  std::vector<std::string> steps;
  // Steps taken before the failure are kept beside it, so a row can require that NEGOTIATE_UNIX_FD
  // was sent and that the next line then failed.
  std::optional<WireError> failure;
  bool operator==(const Transcript&) const = default;
};

// Feeds the lines to one client in order, so its state carries over. A Begin step does not end the
// loop, which lets a row send one more line afterwards and check that the client refuses it.
Transcript run(AuthClient& client, const std::vector<std::string>& lines) {
  Transcript transcript;
  for (const auto& line : lines) {
    auto step = client.on_line(line);
    if (!step) {
      transcript.failure = step.error();
      break;
    }
    if (const auto* send = std::get_if<AuthClient::Send>(&*step)) {
      transcript.steps.push_back("send " + send->bytes);
    } else {
      // std::get throws if the step is not a Begin, so a new kind of step would fail the test
      // rather than be recorded wrongly.
      const auto& done = std::get<AuthClient::Begin>(*step);
      transcript.steps.push_back("done " + done.bytes + " " + done.server_guid +
                           (done.unix_fd ? " fd=1" : " fd=0"));
    }
  }
  return transcript;
}

// The user id is written as decimal text, then each character as two hex digits: 1000 gives 31 30
// 30 30. The s suffix keeps the leading NUL, at which a plain C string would already end.
TEST(AuthClient, StartsWithNulAndExternalForTheHexOfTheDecimalUid) {
  EXPECT_EQ(AuthClient(1000, true, std::nullopt).start(), "\0AUTH EXTERNAL 31303030\r\n"s);
  EXPECT_EQ(AuthClient(0, false, std::nullopt).start(), "\0AUTH EXTERNAL 30\r\n"s);
}

struct Dialogue {
  const char* why;
  bool offer_unix_fd;
  std::optional<std::string> expected_guid;
  std::vector<std::string> lines;
  Transcript transcript;
};

// Unexpected commands are reported in a rebuilt form without the line end: doubled spaces after
// REJECTED become single and 4A4b becomes 4a4b. ServerError and UnknownCommand keep the received
// line, \r\n included. Positions in hex errors count from the start of the data, so 31zz fails at
// 2, while NotUtf8 counts from the start of the line, so OK \xff fails at 3.
TEST(AuthClient, AnswersEachServerLine) {
  const std::string ok = "OK " + kGuid + "\r\n";
  const std::string begin = "done BEGIN\r\n " + kGuid;
  const std::string negotiate = "send NEGOTIATE_UNIX_FD\r\n";
  const Dialogue cases[] = {
      // Success.
      {"OK without descriptor passing begins at once",
       false,
       {},
       {ok},
       {{begin + " fd=0"}, std::nullopt}},
      {"AGREE_UNIX_FD turns descriptor passing on",
       true,
       {},
       {ok, "AGREE_UNIX_FD\r\n"},
       {{negotiate, begin + " fd=1"}, std::nullopt}},
      {"ERROR to NEGOTIATE_UNIX_FD only leaves it off",
       true,
       {},
       {ok, "ERROR no fds\r\n"},
       {{negotiate, begin + " fd=0"}, std::nullopt}},
      {"the expected guid matches whatever its case",
       false,
       "0123456789ABCDEF0123456789ABCDEF",
       {ok},
       {{begin + " fd=0"}, std::nullopt}},
      {"the expected guid matches in UUID form",
       false,
       "urn:uuid:01234567-89ab-cdef-0123-456789abcdef",
       {ok},
       {{begin + " fd=0"}, std::nullopt}},

      // Answers to AUTH.
      {"another server guid",
       false,
       "{11111111-89ab-cdef-0123-456789abcdef}",
       {ok},
       {{}, failed(handshake::GuidMismatch{"{11111111-89ab-cdef-0123-456789abcdef}", kGuid})}},
      {"REJECTED with one mechanism",
       false,
       {},
       {"REJECTED ANONYMOUS\r\n"},
       {{}, failed(handshake::Rejected{{"ANONYMOUS"}})}},
      {"REJECTED with several mechanisms",
       false,
       {},
       {"REJECTED EXTERNAL DBUS_COOKIE_SHA1 ANONYMOUS\r\n"},
       {{}, failed(handshake::Rejected{{"EXTERNAL", "DBUS_COOKIE_SHA1", "ANONYMOUS"}})}},
      {"bare REJECTED", false, {}, {"REJECTED\r\n"}, {{}, failed(handshake::Rejected{})}},
      {"ERROR is quoted whole, tab and line end included",
       false,
       {},
       {"ERROR no\tway\r\n"},
       {{}, failed(handshake::ServerError{"ERROR no\tway\r\n"})}},
      {"DATA is shown in lower-case hex",
       false,
       {},
       {"DATA 4A4b\r\n"},
       {{}, failed(handshake::UnexpectedCommand{"DATA 4a4b"})}},
      {"DATA without data",
       false,
       {},
       {"DATA\r\n"},
       {{}, failed(handshake::UnexpectedCommand{"DATA"})}},
      {"AGREE_UNIX_FD before OK",
       true,
       {},
       {"AGREE_UNIX_FD\r\n"},
       {{}, failed(handshake::UnexpectedCommand{"AGREE_UNIX_FD"})}},
      {"AUTH from the server",
       false,
       {},
       {"AUTH EXTERNAL 3130\r\n"},
       {{}, failed(handshake::UnexpectedCommand{"AUTH EXTERNAL 3130"})}},
      {"bare AUTH from the server",
       false,
       {},
       {"AUTH\r\n"},
       {{}, failed(handshake::UnexpectedCommand{"AUTH"})}},
      {"AUTH from the server without initial data",
       false,
       {},
       {"AUTH EXTERNAL\r\n"},
       {{}, failed(handshake::UnexpectedCommand{"AUTH EXTERNAL"})}},
      {"any line once BEGIN was sent",
       false,
       {},
       {ok, "ERROR too late\r\n"},
       {{begin + " fd=0"}, failed(handshake::UnexpectedCommand{"ERROR too late"})}},
      {"OK again in answer to NEGOTIATE_UNIX_FD",
       true,
       {},
       {ok, ok},
       {{negotiate}, failed(handshake::UnexpectedCommand{"OK " + kGuid})}},
      {"REJECTED in answer to NEGOTIATE_UNIX_FD",
       true,
       {},
       {ok, "REJECTED  A  B\r\n"},
       {{negotiate}, failed(handshake::UnexpectedCommand{"REJECTED A B"})}},

      // Lines that do not parse, whatever the state.
      {"OK without guid", false, {}, {"OK\r\n"}, {{}, failed(handshake::MissingGuid{})}},
      {"OK with a short guid", false, {}, {"OK 1234deadbeef\r\n"}, {{}, wire_error::InvalidGuid{}}},
      {"OK with a UUID",
       false,
       {},
       {"OK 01234567-89ab-cdef-0123-456789abcdef\r\n"},
       {{}, wire_error::InvalidGuid{}}},
      {"unknown verb",
       false,
       {},
       {"HELLO there\r\n"},
       {{}, failed(handshake::UnknownCommand{"HELLO there\r\n"})}},
      {"verbs are case-sensitive",
       true,
       {},
       {ok, "agree_unix_fd\r\n"},
       {{negotiate}, failed(handshake::UnknownCommand{"agree_unix_fd\r\n"})}},
      {"odd DATA",
       false,
       {},
       {"DATA 313\r\n"},
       {{}, failed(handshake::InvalidHex{hex_error::OddLength{}})}},
      {"DATA with a bad digit",
       false,
       {},
       {"DATA 3x\r\n"},
       {{}, failed(handshake::InvalidHex{hex_error::InvalidCharacter{"x", 1}})}},
      {"AUTH with bad data",
       false,
       {},
       {"AUTH ANONYMOUS 31zz\r\n"},
       {{}, failed(handshake::InvalidHex{hex_error::InvalidCharacter{"z", 2}})}},
      {"AUTH with another mechanism",
       false,
       {},
       {"AUTH DBUS_COOKIE_SHA1\r\n"},
       {{}, failed(handshake::UnsupportedMechanism{"DBUS_COOKIE_SHA1"})}},
      {"a line that is not UTF-8",
       false,
       {},
       {"OK \xff\r\n"},
       {{}, failed(handshake::NotUtf8{{3, 1}})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh client for each row, since state left by one dialogue would change the answers in
    // the next.
    AuthClient client(1000, c.offer_unix_fd, c.expected_guid);
    EXPECT_EQ(run(client, c.lines), c.transcript);
  }
}

// Three outcomes are told apart: a length, success without a length while more bytes are needed,
// and a failure. The length includes the line end and stops there, so BEGIN\r\n followed by
// message bytes gives 7.
TEST(FindAuthLine, FindsCompleteLinesAndRejectsBadOnes) {
  // The limit covers the bytes before the line feed, carriage return included. Dropping one x
  // leaves kMaxAuthLine - 1 bytes, the return brings them to kMaxAuthLine, and the feed makes the
  // returned length kMaxAuthLine + 1. A partial line obeys the same limit, so a missing line feed
  // is reported once kMaxAuthLine + 1 bytes are buffered.
  const std::string longest(kMaxAuthLine, 'x');
  const struct {
    const char* why;
    std::string buffered;
    std::optional<std::size_t> length;  // nullopt: wait for more
    std::optional<WireError> failure;
  } cases[] = {
      {"nothing yet", "", std::nullopt, {}},
      {"no line feed yet", "OK 12\r", std::nullopt, {}},
      {"one line", "OK\r\n", 4, {}},
      {"a line and the start of a message", "BEGIN\r\nl\1\0\1"s, 7, {}},
      {"bare line feed", "OK\n", std::nullopt, failed(handshake::InvalidLineEnding{})},
      {"line feed alone", "\n", std::nullopt, failed(handshake::InvalidLineEnding{})},
      {"the longest line", longest.substr(1) + "\r\n", kMaxAuthLine + 1, {}},
      {"one byte too long", longest + "\r\n", std::nullopt, failed(handshake::LineTooLong{})},
      {"a partial line at the limit", longest, std::nullopt, {}},
      {"a partial line past the limit", longest + "x", std::nullopt,
       failed(handshake::LineTooLong{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto found = find_auth_line(c.buffered);
    if (!c.failure) {
      ASSERT_TRUE(found.ok());
      EXPECT_EQ(*found, c.length);
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error(), *c.failure);
    }
  }
}

}  // namespace
}  // namespace ctl::dbus
