#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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

void push(Framer& f, const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
  for (std::size_t at = 0; at < bytes.size();) {
    auto room = f.spare();
    const std::size_t n = std::min({chunk, room.size(), bytes.size() - at});
    std::memcpy(room.data(), bytes.data() + at, n);
    f.commit(n);
    at += n;
  }
}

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
        got.emplace_back((*next)->data(), (*next)->data() + (*next)->size());
      }
    }
    ASSERT_EQ(got.size(), 2u) << "chunk " << chunk;
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], second);
    EXPECT_FALSE(f.mid_message());
  }
}

TEST(Framer, HugeDeclaredLengthCostsOnlyWhatArrived) {
  // A header declaring a body just under the limit, followed by nothing.
  std::vector<std::uint8_t> header = {'l', 2, 0, 1, 0, 0, 0, 0x07, 1, 0, 0, 0, 0, 0, 0, 0};
  Framer f;
  push(f, header, header.size());
  auto next = f.next();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(*next);
  EXPECT_LE(f.spare().size(), 65536u);
}

TEST(Framer, RejectsLengthOverTheLimitFromTheFixedHeader) {
  // Body of 2^27 bytes: over the limit before a byte of it is read.
  std::vector<std::uint8_t> header = {'l', 2, 0, 1, 0, 0, 0, 0x08, 1, 0, 0, 0, 0, 0, 0, 0};
  Framer f;
  push(f, header, header.size());
  auto next = f.next();
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(std::holds_alternative<bus_error::ExcessData>(next.error()));
}

}  // namespace
}  // namespace ctl::dbus
