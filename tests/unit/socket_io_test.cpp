#include "client/socket_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bus_errors/bus_error_text.hpp"

namespace ctl::client {
namespace {

// A connected pair of unix stream sockets, closed at the end.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_peer() {
    ::close(fds[1]);
    fds[1] = -1;
  }
};

// Sends one byte with descriptor fd passed along.
void send_with_descriptor(int socket, int fd) {
  char byte = 'x';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ASSERT_EQ(::sendmsg(socket, &msg, 0), 1) << std::strerror(errno);
}

// A peer that went away is an error at once, on a blocking socket as on a
// non-blocking one: only a full buffer is worth waiting for.
TEST(SocketIo, AWriteToAPeerThatLeftFailsWithItsError) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    SocketPair pair;
    if (non_blocking) {
      ASSERT_EQ(::fcntl(pair.fds[0], F_SETFL, O_NONBLOCK), 0);
    }
    pair.close_peer();
    const auto written = write_all(pair.fds[0], "hello");
    ASSERT_FALSE(written);
    EXPECT_EQ(bus_errors::bus_error_text(written.error()),
              "I/O error: " + std::string(std::strerror(EPIPE)) + " (os error " +
                  std::to_string(EPIPE) + ")");
  }
}

// The write end of a pipe, passed to us: once we have closed our copy, the
// read end sees the end of its stream. Left open, it would wait for ever.
TEST(SocketIo, DescriptorsAPeerPassesAreClosedOnArrival) {
  SocketPair pair;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  send_with_descriptor(pair.fds[1], pipe_fds[1]);
  ::close(pipe_fds[1]);

  dbus::Framer framer;
  const auto got = receive(pair.fds[0], framer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Received::Bytes);
  char byte;
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0) << "the passed descriptor is still open";
  ::close(pipe_fds[0]);
}

}  // namespace
}  // namespace ctl::client
