// tcp: and nonce-tcp: streams.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "client/socket_io.hpp"
#include "client/transport_connectors.hpp"

namespace ctl::client {
namespace {

common::Result<std::string, BusError> read_nonce(const dbus::Address& address) {
  common::UniqueFd fd(::open(address.noncefile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return common::fail(connect_error(address, io_fault::System{errno}));
  std::string nonce(kNonceLength, '\0');
  std::size_t got = 0;
  while (got < kNonceLength) {
    const ssize_t n = ::read(fd.get(), nonce.data() + got, kNonceLength - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(connect_error(address, io_fault::System{errno}));
    if (n == 0) {
      return common::fail(connect_error(address, io_fault::ShortNonceFile{}));
    }
    got += static_cast<std::size_t>(n);
  }
  return nonce;
}

// The host's addresses. A numeric address is taken as it stands. A name is
// looked up for the address families the host has configured (no IPv6
// answers on a host without IPv6), but glibc counts no loopback interface
// as configured: on a host whose only interface is loopback (a build
// chroot, a container without a network) that finds nothing, so a name it
// does not find is asked once more for every family. The first lookup's
// failure is the one named when the second finds nothing either.
int lookup(const dbus::Address& address, addrinfo** found) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = !address.family                            ? AF_UNSPEC
                    : *address.family == dbus::TcpFamily::Ipv4 ? AF_INET
                                                               : AF_INET6;
  const std::string port = std::to_string(address.port);
  // In the static ctl this lookup reads /etc/hosts and asks DNS by itself;
  // only names that other name-service modules serve need the shared
  // libraries of the glibc it was linked with (the linker warns; README).
  hints.ai_flags = AI_NUMERICHOST;
  int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, found);
  if (rc != EAI_NONAME) return rc;
  hints.ai_flags = AI_ADDRCONFIG;
  rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, found);
  if (rc != EAI_NONAME && rc != EAI_ADDRFAMILY && rc != EAI_NODATA) return rc;
  hints.ai_flags = 0;
  return ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, found) == 0 ? 0 : rc;
}

}  // namespace

common::Result<Stream, BusError> connect_tcp(const dbus::Address& address) {
  addrinfo* found = nullptr;
  const int rc = lookup(address, &found);
  if (rc != 0) {
    const int err = rc == EAI_SYSTEM ? errno : 0;
    if (err != 0) return common::fail(connect_error(address, io_fault::System{err}));
    return common::fail(connect_error(address, io_fault::Resolver{rc}));
  }
  // Each address the host name resolves to, in order: the host is the one
  // place the address names, and these are its ways in. Every failed call
  // replaces the outcome, so that the last way tried names its own cause.
  common::Result<Stream, BusError> outcome =
      common::fail(connect_error(address, io_fault::System{ECONNREFUSED}));
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    common::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) {
      outcome = common::fail(connect_error(address, io_fault::System{errno}));
      continue;
    }
    int r;
    do {
      r = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      const int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      outcome = Stream{std::move(fd), false};
      break;
    }
    outcome = common::fail(connect_error(address, io_fault::System{errno}));
  }
  ::freeaddrinfo(found);
  return outcome;
}

common::Result<Stream, BusError> connect_nonce_tcp(const dbus::Address& address) {
  auto nonce = read_nonce(address);
  if (!nonce) return common::fail(std::move(nonce).error());
  auto stream = connect_tcp(address);
  if (!stream) return stream;
  auto sent = write_all(stream->fd.get(), *nonce);
  if (!sent) return common::fail(std::move(sent).error());
  return stream;
}

}  // namespace ctl::client
