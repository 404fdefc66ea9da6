#include "common/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace ctl::common {
namespace {

// Whatever its length, a text arrives whole; a write of one byte is a
// write like any other.
TEST(WriteText, WritesEveryTextWhole) {
  for (const std::string text : {"", "x", "Memory: 1.00 GiB\n"}) {
    SCOPED_TRACE(text);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    EXPECT_TRUE(common::write_text(fds[1], text));
    ::close(fds[1]);
    std::string got(64, '\0');
    const ssize_t n = ::read(fds[0], got.data(), got.size());
    ::close(fds[0]);
    ASSERT_GE(n, 0);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, text);
  }
}

}  // namespace
}  // namespace ctl::common
