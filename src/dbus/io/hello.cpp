/*
 * Takes a connected socket through authentication and the Hello call, and returns the unique name
 * the bus assigned. authenticate_and_hello() encodes Hello first, because authenticate() sends it
 * in the same write as the end of the dialogue; it then reads one message and accepts nothing but
 * Hello's answer. Both read loops look at what is already buffered before they read, since waiting
 * for more while a whole line or message is at hand could block for good.
 */
#include "dbus/io/hello.hpp"

#include <unistd.h>

#include <variant>

#include "bus_errors/bus_error_text.hpp"
#include "dbus/auth.hpp"
#include "dbus/body.hpp"
#include "dbus/io/socket_io.hpp"
#include "dbus/names.hpp"
#include "dbus/reply_error.hpp"

namespace ctl::dbus {
namespace {

BusError read_end_error(bool mid_message) {
  return bus_error::InputOutput{IoFailure::client(mid_message ? "failed to receive message"
                                                              : "failed to read from socket")};
}

// The authentication dialogue, one server line at a time. Returns the bytes
// that arrived after the last line.
Result<std::string, BusError> authenticate(int fd, bool can_pass_fds, const Address& address,
                                           std::string_view then_send) {
  AuthClient auth(::geteuid(), can_pass_fds, address.guid);
  if (auto sent = write_all(fd, auth.start()); !sent) return fail(std::move(sent).error());
  std::string buffered;
  for (;;) {
    auto line_length = find_auth_line(buffered);
    if (!line_length) return fail(std::move(line_length).error());
    if (!*line_length) {
      std::uint8_t chunk[512];
      auto got = read_some(fd, chunk);
      if (!got) return fail(std::move(got).error());
      if (got->would_block) {
        // Nothing yet, although the socket blocks (a receive time-out, or a
        // spurious wake-up): not an end of stream.
        if (auto waited = wait_readable(fd); !waited) return fail(std::move(waited).error());
        continue;
      }
      if (got->bytes == 0) {
        return fail(BusError(bus_error::Handshake{"Unexpected EOF during handshake"}));
      }
      buffered.append(reinterpret_cast<const char*>(chunk), got->bytes);
      continue;
    }
    auto step = auth.on_line(std::string_view(buffered).substr(0, **line_length));
    // The view given to on_line() points into buffered, so the line may be erased only after that
    // call has returned.
    buffered.erase(0, **line_length);
    if (!step) return fail(std::move(step).error());
    if (auto* send = std::get_if<AuthClient::Send>(&*step)) {
      if (auto sent = write_all(fd, send->bytes); !sent) return fail(std::move(sent).error());
      continue;
    }
    // BEGIN, with the first message right behind it in the same write.
    std::string last = std::get<AuthClient::Done>(*step).bytes;
    // The server sends no line in reply to BEGIN, so there is nothing to wait for before the first
    // message.
    last.append(then_send);
    if (auto sent = write_all(fd, last); !sent) return fail(std::move(sent).error());
    return buffered;
  }
}

}  // namespace

// May take in bytes beyond the message it returns; they stay in framer, which the caller must go
// on using for the same stream.
Result<MessageBytes, BusError> read_message_blocking(int fd, Framer& framer) {
  for (;;) {
    auto message = framer.next();
    if (!message) return fail(std::move(message).error());
    if (*message) return std::move(**message);
    // Asked for anew in each round, because an earlier span may point into a buffer that has since
    // been moved.
    auto got = read_some(fd, framer.spare());
    if (!got) return fail(std::move(got).error());
    if (got->would_block) {
      if (auto waited = wait_readable(fd); !waited) return fail(std::move(waited).error());
      continue;
    }
    // Bytes of an unfinished message in the framer tell a connection cut off in the middle of one
    // from an end between messages.
    if (got->bytes == 0) return fail(read_end_error(framer.mid_message()));
    framer.commit(got->bytes);
  }
}

Result<std::string, BusError> authenticate_and_hello(int fd, bool can_pass_fds,
                                                     const Address& address,
                                                     SerialCounter& serials, Framer& framer) {
  // Drawn from the caller's counter, so the calls made later continue from it.
  const std::uint32_t hello_serial = serials.take();
  const std::vector<std::uint8_t> hello = encode_method_call(
      {.destination = "org.freedesktop.DBus",
       .path = "/org/freedesktop/DBus",
       .interface = "org.freedesktop.DBus",
       .member = "Hello",
       .string_args = {}},
      hello_serial);
  auto leftover = authenticate(
      fd, can_pass_fds, address,
      std::string_view(reinterpret_cast<const char*>(hello.data()), hello.size()));
  if (!leftover) return fail(std::move(leftover).error());
  framer.feed({reinterpret_cast<const std::uint8_t*>(leftover->data()), leftover->size()});

  // The bus answers Hello before it sends us anything else.
  auto bytes = read_message_blocking(fd, framer);
  if (!bytes) return fail(std::move(bytes).error());
  auto header = parse_header(*bytes);
  if (!header) return fail(std::move(header).error());
  // A missing REPLY_SERIAL compares unequal to the number, so a reply without one is refused as
  // well. Signals and other messages are not skipped here but fail the connection.
  const bool is_answer = (header->type == static_cast<std::uint8_t>(MessageType::MethodReturn) ||
                          header->type == static_cast<std::uint8_t>(MessageType::Error)) &&
                         header->reply_serial == hello_serial;
  if (!is_answer) {
    return fail(BusError(bus_error::Handshake{"Unexpected message `" +
                                              std::string(message_type_name(header->type)) + "`"}));
  }
  // Comes before the signature test: an error's body has a signature of its own, and testing that
  // first could report a mismatch in place of the bus's own error.
  if (header->type == static_cast<std::uint8_t>(MessageType::Error)) {
    return fail(error_reply(*header, *bytes));
  }
  // Ensures that args has exactly one element below. An empty signature, for example, would decode
  // without error to an empty vector, and element 0 would not exist.
  if (header->signature != "s") {
    return fail(BusError(bus_error::BodyDecoding{
        serial::SignatureMismatch{std::string(header->signature), "`s`"}}));
  }
  auto args = decode_body(*header, *bytes);
  if (!args) return fail(std::move(args).error());
  const std::string_view name = (*args)[0].text;
  if (!is_valid_unique_name(name)) {
    return fail(BusError(bus_error::OtherFailure{"Invalid unique name. See " +
                                                 std::string(kUniqueNameReference)}));
  }
  // Copied because name may point into the message, which is released when this function returns.
  return std::string(name);
}

}  // namespace ctl::dbus
