/*
 * Moves bytes between a connected socket and its callers, and turns the outcomes of the system
 * calls into results. Interrupted calls are repeated, and a socket that is not ready is not an
 * error: write_all and receive_waiting sleep in wait_for and try again, while receive reports it
 * to its caller. An end of stream is also a plain result of receive; stream_end later makes the
 * matching error from it.
 */
#include "client/socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ctl::client {
namespace {

// Waits without a time limit. poll also returns on a hang-up or socket error, which counts as Done
// here: the caller's next send or recvmsg then reports the cause.
common::Result<common::Done, BusError> wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR)
      return common::fail(BusError(bus_error::InputOutput{io_fault::System{errno}}));
  }
  return common::Done{};
}

// Closes every descriptor carried by the control messages of msg.
void close_passed_descriptors(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the header, so that is taken off first. With a 16-byte header and 4-byte
    // ints, a cmsg_len of 24 gives (24 - 16) / 4 = 2 descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
    for (std::size_t i = 0; i < count; ++i) ::close(fds[i]);
  }
}

}  // namespace

common::Result<common::Done, BusError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Every transport hands us a socket (unixexec's end too: a socketpair),
    // so a peer that went away is EPIPE, never SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto waited = wait_for(fd, POLLOUT); !waited) return waited;
        continue;
      }
      return common::fail(BusError(bus_error::InputOutput{io_fault::System{errno}}));
    }
    if (n == 0) {
      return common::fail(BusError(bus_error::InputOutput{io_fault::WroteNothing{}}));
    }
    // send may take only part: if it accepts 60 of 100 bytes, the next round offers the remaining
    // 40.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return common::Done{};
}

common::Result<Received, BusError> receive(int fd, dbus::Framer& framer) {
  // The span is fetched once, as the loop repeats only after an interrupted call, before anything
  // is committed.
  const std::span<std::uint8_t> room = framer.spare();
  for (;;) {
    iovec iov{room.data(), room.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The close-on-exec flag is set as the descriptors arrive, so a program spawned by another
    // thread before they are closed does not inherit them.
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n >= 0) close_passed_descriptors(msg);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::WouldBlock;
      return common::fail(BusError(bus_error::InputOutput{io_fault::System{errno}}));
    }
    if (n == 0) return Received::End;
    framer.commit(static_cast<std::size_t>(n));
    return Received::Bytes;
  }
}

common::Result<Received, BusError> receive_waiting(int fd, dbus::Framer& framer) {
  for (;;) {
    auto got = receive(fd, framer);
    if (!got || *got != Received::WouldBlock) return got;
    // Nothing yet, although the socket blocks (a receive time-out, or a
    // spurious wake-up): not an end of stream.
    if (auto waited = wait_for(fd, POLLIN); !waited) return common::fail(std::move(waited).error());
  }
}

BusError stream_end(Reading reading, const dbus::Framer& framer) {
  // The framer is not consulted here: a line cut off half-way gives the same error as no line.
  if (reading == Reading::AuthLines) {
    return dbus::wire_error::Handshake{dbus::handshake::UnexpectedEof{}};
  }
  if (framer.mid_message()) return bus_error::InputOutput{io_fault::EndInsideMessage{}};
  return bus_error::InputOutput{io_fault::EndBeforeMessage{}};
}

}  // namespace ctl::client
