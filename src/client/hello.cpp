/*
 * Takes a connected socket from its first byte to a named bus connection. The Hello call is
 * encoded before authentication starts, because its bytes go out in the same write as the last
 * authentication line. Both phases then read through the caller's framer, so bytes that arrive
 * early are kept for the next step. The answer must pass every check in turn before its one string
 * is returned as the name.
 */
#include "client/hello.hpp"

#include <unistd.h>

#include <variant>

#include "dbus/auth.hpp"
#include "dbus/body.hpp"
#include "dbus/error_reply.hpp"
#include "client/socket_io.hpp"
#include "dbus/names.hpp"

namespace ctl::client {
namespace {

// The authentication dialogue, one server line at a time, read through the
// connection's framer; whatever follows the last line stays in it.
common::Result<common::Done, BusError> authenticate(int fd, bool can_pass_fds,
                                                    const dbus::Address& address,
                                                    std::string_view then_send,
                                                    dbus::Framer& framer) {
  dbus::AuthClient auth(::geteuid(), can_pass_fds, address.guid);
  // The client speaks first; waiting for a server line before this write would leave both ends
  // waiting.
  if (auto sent = write_all(fd, auth.start()); !sent) return sent;
  for (;;) {
    auto line = framer.next_line();
    if (!line) return common::fail(widen(std::move(line).error()));
    // An empty result means no complete line is buffered yet, so more bytes are received and the
    // framer is asked again. Lines already buffered are handled without another system call.
    if (!*line) {
      auto got = receive_waiting(fd, framer);
      if (!got) return common::fail(std::move(got).error());
      if (*got == Received::End) return common::fail(stream_end(Reading::AuthLines, framer));
      continue;
    }
    auto step = auth.on_line(**line);
    if (!step) return common::fail(widen(std::move(step).error()));
    if (auto* send = std::get_if<dbus::AuthClient::Send>(&*step)) {
      if (auto sent = write_all(fd, send->bytes); !sent) return sent;
      continue;
    }
    // BEGIN, with the first message right behind it in the same write.
    std::string last = std::get<dbus::AuthClient::Begin>(*step).bytes;
    // then_send is a view on the caller's buffer, which must live until the dialogue is over.
    last.append(then_send);
    return write_all(fd, last);
  }
}

// Reads until framer yields one whole message.
common::Result<dbus::MessageBytes, BusError> read_message_waiting(int fd, dbus::Framer& framer) {
  for (;;) {
    // The framer is asked before the socket: if the whole message is already buffered, receiving
    // first could wait for bytes that never come.
    auto message = framer.next();
    if (!message) return common::fail(widen(std::move(message).error()));
    if (*message) return std::move(**message);
    auto got = receive_waiting(fd, framer);
    if (!got) return common::fail(std::move(got).error());
    if (*got == Received::End) return common::fail(stream_end(Reading::Messages, framer));
  }
}

}  // namespace

common::Result<std::string, BusError> authenticate_and_hello(int fd, bool can_pass_fds,
                                                             const dbus::Address& address,
                                                             dbus::SerialCounter& serials,
                                                             dbus::Framer& framer) {
  // The serial is taken once and kept, since the same number must go into the call and be matched
  // against the answer. It is used up even when authentication fails.
  const std::uint32_t hello_serial = serials.take();
  const std::vector<std::uint8_t> hello =
      dbus::encode_method_call({.destination = "org.freedesktop.DBus",
                                .path = "/org/freedesktop/DBus",
                                .interface = "org.freedesktop.DBus",
                                .member = "Hello",
                                .string_args = {}},
                               hello_serial);
  auto authenticated = authenticate(
      fd, can_pass_fds, address,
      std::string_view(reinterpret_cast<const char*>(hello.data()), hello.size()), framer);
  if (!authenticated) return common::fail(std::move(authenticated).error());

  // The bus answers Hello before it sends us anything else.
  auto bytes = read_message_waiting(fd, framer);
  if (!bytes) return common::fail(std::move(bytes).error());
  auto header = dbus::parse_header(*bytes);
  if (!header) return common::fail(widen(std::move(header).error()));
  // A message that does not answer this serial ends the handshake instead of being skipped. The
  // error case comes after this check, so an error is only taken as Hello's when it answers Hello.
  if (!dbus::is_answer_to(*header, hello_serial)) {
    return common::fail(
        BusError(dbus::wire_error::Handshake{dbus::handshake::UnexpectedMessage{header->type}}));
  }
  if (header->type == dbus::MessageType::Error)
    return common::fail(widen(dbus::error_reply(*header, *bytes)));
  // The signature must be exactly one string, which is what makes taking the first argument's text
  // below valid. A body of "su" is refused too, although it starts with a string.
  if (header->signature != "s") {
    return common::fail(BusError(dbus::wire_error::BodyDecoding{
        dbus::marshal::SignatureMismatch{std::string(header->signature), "s"}}));
  }
  auto args = dbus::decode_body(*header, *bytes);
  if (!args) return common::fail(widen(std::move(args).error()));
  const std::string_view name = (*args)[0].text;
  if (!dbus::is_valid_unique_name(name))
    return common::fail(BusError(bus_error::InvalidUniqueName{}));
  // name only views data held by this function's locals, so the result has to be a copy.
  return std::string(name);
}

}  // namespace ctl::client
