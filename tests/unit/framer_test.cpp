/*
 * Feeds a Framer byte streams cut at different places and checks the lines and messages it hands
 * back. The push helper plays the socket: it copies into the room spare() offers and reports the
 * count with commit(), after which the tests ask next_line() or next() for what is complete.
 * Handshake lines come first and messages behind them, out of one buffer, so they have to be taken
 * in that order. The other tests move a framer midway, declare huge lengths and send a bad line
 * ending.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbus/framer.hpp"
#include "dbus/message.hpp"

namespace ctl::dbus {
namespace {

std::vector<std::uint8_t> call_bytes(std::uint32_t serial) {
  return encode_method_call({.destination = "org.talvik.Karsell",
                             .path = "/org/talvik/Karsell",
                             .interface = "org.freedesktop.DBus.Properties",
                             .member = "GetAll",
                             .string_args = {"org.talvik.Karsell"}},
                            serial);
}

// Each round copies the least of the chunk, the room offered and what is left. The loop ends only
// if chunk is above zero and spare() offers at least one byte; otherwise n stays 0.
void push(Framer& f, const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
  for (std::size_t at = 0; at < bytes.size();) {
    auto room = f.spare();
    const std::size_t n = std::min({chunk, room.size(), bytes.size() - at});
    std::memcpy(room.data(), bytes.data() + at, n);
    f.commit(n);
    at += n;
  }
}

// Each message is 167 bytes long, so with chunks of 7 the 24th holds the last 6 bytes of the first
// message and 1 of the second. The second starts at an odd offset, so its padding has to be
// counted from its own start.
TEST(Framer, CutsStreamIntoMessagesWhateverTheChunking) {
  auto first = call_bytes(1);
  auto second = call_bytes(2);
  std::vector<std::uint8_t> stream = first;
  stream.insert(stream.end(), second.begin(), second.end());
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    Framer f;
    std::vector<std::vector<std::uint8_t>> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      push(f, {stream.begin() + at, stream.begin() + std::min(stream.size(), at + chunk)}, chunk);
      for (;;) {
        auto next = f.next();
        ASSERT_TRUE(next.ok());
        if (!*next) break;
        // Copied out before more bytes are pushed, so the comparison does not depend on how long
        // the framer keeps a message in place.
        got.emplace_back((*next)->data(), (*next)->data() + (*next)->size());
      }
    }
    ASSERT_EQ(got.size(), 2u) << "chunk " << chunk;
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], second);
    EXPECT_FALSE(f.mid_message());
  }
}

// The handshake's framer is handed to the connection with what it has not
// taken yet: a line and a message taken, the next message still to come.
TEST(Framer, AMovedFramerGoesOnWhereItStood) {
  const std::string line = "AGREE_UNIX_FD\r\n";
  std::vector<std::uint8_t> stream(line.begin(), line.end());
  const auto first = call_bytes(1);
  const auto second = call_bytes(2);
  stream.insert(stream.end(), first.begin(), first.end());
  stream.insert(stream.end(), second.begin(), second.end());
  Framer f;
  push(f, stream, stream.size());
  ASSERT_EQ(f.next_line().value(), line);
  ASSERT_TRUE(f.next().value().has_value());

  Framer moved(std::move(f));
  const auto next = moved.next();
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ(std::vector<std::uint8_t>((**next).data(), (**next).data() + (**next).size()), second);
  EXPECT_FALSE(moved.mid_message());
}

TEST(Framer, HugeDeclaredLengthCostsOnlyWhatArrived) {
  // A header declaring a body just under the limit, followed by nothing.
  std::vector<std::uint8_t> header = {'l', 2, 0, 1, 0, 0, 0, 0x07, 1, 0, 0, 0, 0, 0, 0, 0};
  Framer f;
  push(f, header, header.size());
  auto next = f.next();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(*next);
  // The header declares 7 * 2^24 = 117440512 bytes of body, yet the room offered stays within 64
  // KiB: memory follows the bytes received, not the number declared.
  EXPECT_LE(f.spare().size(), 65536u);
}

TEST(Framer, RejectsLengthOverTheLimitFromTheFixedHeader) {
  // Body of 2^27 bytes: over the limit before a byte of it is read.
  std::vector<std::uint8_t> header = {'l', 2, 0, 1, 0, 0, 0, 0x08, 1, 0, 0, 0, 0, 0, 0, 0};
  Framer f;
  push(f, header, header.size());
  auto next = f.next();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error(), WireError(wire_error::ExcessData{}));
}

// The handshake and the reader share the buffer: the server's last lines and
// the first message may come in one read, and none of it may be lost.
TEST(Framer, HandsOutLinesThenTheMessageBehindThemWhateverTheChunking) {
  const std::string lines = "OK 0123456789abcdef0123456789abcdef\r\nAGREE_UNIX_FD\r\n";
  const auto message = call_bytes(1);
  std::vector<std::uint8_t> stream(lines.begin(), lines.end());
  stream.insert(stream.end(), message.begin(), message.end());
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, stream.size()}) {
    Framer f;
    std::vector<std::string> got_lines;
    std::vector<std::vector<std::uint8_t>> got_messages;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      push(f, {stream.begin() + at, stream.begin() + std::min(stream.size(), at + chunk)}, chunk);
      // Stops at two lines, because what follows is a message and has to be read with next(). The
      // lines take 52 bytes, so the 11th chunk of 5 brings their last 2 bytes and the first 3 of
      // the message.
      while (got_lines.size() < 2) {
        auto line = f.next_line();
        ASSERT_TRUE(line.ok());
        if (!*line) break;
        got_lines.push_back(**line);
      }
      if (got_lines.size() < 2) continue;
      auto next = f.next();
      ASSERT_TRUE(next.ok());
      if (*next) got_messages.emplace_back((*next)->data(), (*next)->data() + (*next)->size());
    }
    ASSERT_EQ(got_lines.size(), 2u) << "chunk " << chunk;
    EXPECT_EQ(got_lines[0], "OK 0123456789abcdef0123456789abcdef\r\n");
    EXPECT_EQ(got_lines[1], "AGREE_UNIX_FD\r\n");
    ASSERT_EQ(got_messages.size(), 1u) << "chunk " << chunk;
    EXPECT_EQ(got_messages[0], message);
    EXPECT_FALSE(f.mid_message());
  }
}

// A line feed needs a carriage return before it. The error is of the handshake kind, whereas a bad
// message length gives ExcessData.
TEST(Framer, ALineBreakingTheRulesIsAHandshakeFailure) {
  Framer f;
  const std::string bare = "OK\n";
  push(f, {bare.begin(), bare.end()}, bare.size());
  auto line = f.next_line();
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error(), WireError(wire_error::Handshake{handshake::InvalidLineEnding{}}));
}

}  // namespace
}  // namespace ctl::dbus
