#include "client/hello.hpp"

#include <unistd.h>

#include <variant>

#include "dbus/auth.hpp"
#include "dbus/body.hpp"
#include "dbus/error_reply.hpp"
#include "client/socket_io.hpp"
#include "dbus/names.hpp"

namespace ctl::dbus {
namespace {

// The authentication dialogue, one server line at a time, read through the
// connection's framer; whatever follows the last line stays in it.
Result<Done, BusError> authenticate(int fd, bool can_pass_fds, const Address& address,
                                    std::string_view then_send, Framer& framer) {
  AuthClient auth(::geteuid(), can_pass_fds, address.guid);
  if (auto sent = write_all(fd, auth.start()); !sent) return sent;
  for (;;) {
    auto line = framer.next_line();
    if (!line) return fail(widen(std::move(line).error()));
    if (!*line) {
      auto got = receive_waiting(fd, framer);
      if (!got) return fail(std::move(got).error());
      if (*got == Received::End) return fail(stream_end(Reading::AuthLines, framer));
      continue;
    }
    auto step = auth.on_line(**line);
    if (!step) return fail(widen(std::move(step).error()));
    if (auto* send = std::get_if<AuthClient::Send>(&*step)) {
      if (auto sent = write_all(fd, send->bytes); !sent) return sent;
      continue;
    }
    // BEGIN, with the first message right behind it in the same write.
    std::string last = std::get<AuthClient::Begin>(*step).bytes;
    last.append(then_send);
    return write_all(fd, last);
  }
}

// Reads until framer yields one whole message.
Result<MessageBytes, BusError> read_message_waiting(int fd, Framer& framer) {
  for (;;) {
    auto message = framer.next();
    if (!message) return fail(widen(std::move(message).error()));
    if (*message) return std::move(**message);
    auto got = receive_waiting(fd, framer);
    if (!got) return fail(std::move(got).error());
    if (*got == Received::End) return fail(stream_end(Reading::Messages, framer));
  }
}

}  // namespace

Result<std::string, BusError> authenticate_and_hello(int fd, bool can_pass_fds,
                                                     const Address& address,
                                                     SerialCounter& serials, Framer& framer) {
  const std::uint32_t hello_serial = serials.take();
  const std::vector<std::uint8_t> hello = encode_method_call(
      {.destination = "org.freedesktop.DBus",
       .path = "/org/freedesktop/DBus",
       .interface = "org.freedesktop.DBus",
       .member = "Hello",
       .string_args = {}},
      hello_serial);
  auto authenticated = authenticate(
      fd, can_pass_fds, address,
      std::string_view(reinterpret_cast<const char*>(hello.data()), hello.size()), framer);
  if (!authenticated) return fail(std::move(authenticated).error());

  // The bus answers Hello before it sends us anything else.
  auto bytes = read_message_waiting(fd, framer);
  if (!bytes) return fail(std::move(bytes).error());
  auto header = parse_header(*bytes);
  if (!header) return fail(widen(std::move(header).error()));
  if (!is_answer_to(*header, hello_serial)) {
    return fail(BusError(bus_error::Handshake{handshake::UnexpectedMessage{header->type}}));
  }
  if (header->type == MessageType::Error) return fail(widen(error_reply(*header, *bytes)));
  if (header->signature != "s") {
    return fail(BusError(bus_error::BodyDecoding{
        marshal::SignatureMismatch{std::string(header->signature), "s"}}));
  }
  auto args = decode_body(*header, *bytes);
  if (!args) return fail(widen(std::move(args).error()));
  const std::string_view name = (*args)[0].text;
  if (!is_valid_unique_name(name)) return fail(BusError(bus_error::InvalidUniqueName{}));
  return std::string(name);
}

}  // namespace ctl::dbus
