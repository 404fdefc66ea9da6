/*
 * Moves bytes over a connected descriptor and retries calls that a signal interrupted. write_all
 * loops until everything is sent, sleeping in wait_for while the socket is full. read_some returns
 * after one successful read and leaves waiting to the caller, who can call wait_readable on
 * would_block and then try again. No state is kept between calls.
 */
#include "dbus/io/socket_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ctl::dbus {
namespace {

// The timeout of -1 sets no limit. revents is not examined, so a hang-up or socket error also ends
// the wait and is left for the next read or send to report.
Result<Done, BusError> wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return fail(BusError(bus_error::InputOutput{IoFailure::system(errno)}));
  }
  return Done{};
}

// Closes every descriptor carried by the control messages of msg.
void close_passed_descriptors(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len includes the header, so CMSG_LEN(0) comes off first: with a 16-byte header, a
    // length of 24 leaves 8 bytes, or two 4-byte descriptors.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
    for (std::size_t i = 0; i < count; ++i) ::close(fds[i]);
  }
}

}  // namespace

Result<Done, BusError> wait_readable(int fd) { return wait_for(fd, POLLIN); }

Result<Done, BusError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL where the descriptor is a socket; the pipe-like ends of
    // unixexec are sockets too.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Overwrites n and errno, so the checks below serve both calls.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto waited = wait_for(fd, POLLOUT); !waited) return waited;
        continue;
      }
      return fail(BusError(bus_error::InputOutput{IoFailure::system(errno)}));
    }
    if (n == 0) {
      return fail(BusError(bus_error::InputOutput{IoFailure::client("failed to write to buffer")}));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Done{};
}

// buffer must not be empty, or a result of 0 bytes could not be told from end of stream.
Result<ReadOutcome, BusError> read_some(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Close-on-exec keeps a child spawned by another thread from inheriting a passed descriptor
    // before it is closed below.
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome{0, true};
      if (errno == ENOTSOCK) {
        const ssize_t r = ::read(fd, buffer.data(), buffer.size());
        if (r >= 0) return ReadOutcome{static_cast<std::size_t>(r), false};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome{0, true};
      }
      return fail(BusError(bus_error::InputOutput{IoFailure::system(errno)}));
    }
    close_passed_descriptors(msg);
    return ReadOutcome{static_cast<std::size_t>(n), false};
  }
}

}  // namespace ctl::dbus
