/*
 * Opens a bus connection in two phases, then matches a waiting call with its answer. open() runs
 * the blocking set-up through Hello, moves the descriptor and the framer with its unread bytes
 * into Shared, and starts the reader on the strand. From then on the reader alone consumes the
 * socket: on_readable() drains it, take_whole_messages() picks out the awaited reply, and
 * read_when_ready() arms the next wait. call() writes from the caller's thread and sleeps until
 * answer or reader_done is set.
 */
#include "dbus/io/connection.hpp"

#include <fcntl.h>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "dbus/framer.hpp"
#include "dbus/io/hello.hpp"
#include "dbus/io/socket_io.hpp"
#include "dbus/io/transport.hpp"
#include "runtime/oneshot.hpp"

namespace ctl::dbus {

// What the background reader and the waiting call share. The reader's
// handlers run on a strand, one at a time; the waiting call meets them only
// under the mutex.
struct Connection::Shared {
  Shared(asio::io_context& io, int fd_)
      : fd(fd_), strand(asio::make_strand(io)), socket(strand, fd_) {}

  const int fd;  // owned by socket

  asio::strand<asio::io_context::executor_type> strand;
  // Built on the strand, so its wait handlers run there; strand must therefore stay declared
  // before it.
  asio::posix::stream_descriptor socket;
  Framer framer;  // touched by the reader only, once it runs

  // Guards awaited, answer, reader_done and reader_failure. There is a single awaited serial, so
  // only one thread may be inside call() at a time.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::uint32_t> awaited;
  std::optional<Reply> answer;
  bool reader_done = false;
  std::optional<BusError> reader_failure;
};

namespace {

using Shared = Connection::Shared;

// Ends the reader: no further wait is armed after this. Setting the flag under the mutex keeps
// call() from missing the wake-up between testing its condition and going to sleep.
void finish_reading(Shared& s, std::optional<BusError> failure) {
  {
    std::lock_guard lock(s.mutex);
    s.reader_done = true;
    s.reader_failure = std::move(failure);
  }
  s.changed.notify_all();
}

// Hands over the answer to the awaited call; skips everything else (signals,
// answers to other serials, message types we do not know).
std::optional<BusError> take_whole_messages(Shared& s) {
  for (;;) {
    auto next = s.framer.next();
    if (!next) return std::move(next).error();
    if (!*next) return std::nullopt;
    MessageBytes bytes = std::move(**next);
    auto header = parse_header(bytes);
    if (!header) return std::move(header).error();
    const bool is_reply = header->type == static_cast<std::uint8_t>(MessageType::MethodReturn) ||
                          header->type == static_cast<std::uint8_t>(MessageType::Error);
    if (!is_reply || !header->reply_serial) continue;
    {
      std::lock_guard lock(s.mutex);
      // Before the first call awaited is empty, which differs from every serial, so early replies
      // are dropped. Once answer is filled, a second reply to the same serial is dropped too.
      if (s.awaited != header->reply_serial || s.answer) continue;
      Header h = *header;
      // The header's views point into the message, so this relies on a move of MessageBytes
      // leaving the bytes themselves in place.
      s.answer.emplace(Reply{std::move(bytes), h});
    }
    s.changed.notify_all();
  }
}

void read_when_ready(std::shared_ptr<Shared> s);

void on_readable(const std::shared_ptr<Shared>& s, const asio::error_code& ec) {
  if (ec) {
    // Cancelled or closed under us: the reader ends without a failure.
    finish_reading(*s, std::nullopt);
    return;
  }
  const int fd = s->fd;
  // Reads until the socket would block, looking for the answer after each chunk. This needs the
  // O_NONBLOCK that open_blocking() sets: a blocking read here would hold up the strand, and with
  // it the close that the destructor waits for.
  for (;;) {
    auto got = read_some(fd, s->framer.spare());
    if (!got) return finish_reading(*s, std::move(got).error());
    if (got->would_block) break;
    if (got->bytes == 0) {
      return finish_reading(
          *s, BusError(bus_error::InputOutput{IoFailure::client(
                  s->framer.mid_message() ? "failed to receive message" : "failed to read from socket")}));
    }
    s->framer.commit(got->bytes);
    if (auto failure = take_whole_messages(*s)) return finish_reading(*s, std::move(failure));
  }
  read_when_ready(s);
}

void read_when_ready(std::shared_ptr<Shared> s) {
  auto* raw = s.get();
  // The pending handler holds a reference to Shared, which in turn holds the socket. Closing the
  // socket completes the wait with an error, and that ends the cycle.
  raw->socket.async_wait(asio::posix::stream_descriptor::wait_read,
                         [s = std::move(s)](const asio::error_code& ec) { on_readable(s, ec); });
}

struct Opened {
  Stream stream;
  std::string unique_name;
  SerialCounter serials;
  Framer framer;
};

// Everything up to Hello's answer, on a blocking socket.
Result<Opened, BusError> open_blocking(const Address& given) {
  Address address = given;
  if (address.transport == Transport::Ibus) {
    auto resolved = resolve_ibus();
    if (!resolved) return fail(std::move(resolved).error());
    address = std::move(*resolved);
  }
  auto stream = connect_transport(address);
  if (!stream) return fail(std::move(stream).error());
  Opened opened{std::move(*stream), {}, {}, {}};
  auto name = authenticate_and_hello(opened.stream.fd.get(), opened.stream.can_pass_fds, address,
                                     opened.serials, opened.framer);
  if (!name) return fail(std::move(name).error());
  opened.unique_name = std::move(*name);
  const int fd = opened.stream.fd.get();
  const int flags = ::fcntl(fd, F_GETFL);
  // Set only now, because the handshake is written for a blocking socket; the other status flags
  // are kept.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(BusError(bus_error::InputOutput{IoFailure::system(errno)}));
  }
  return opened;
}

}  // namespace

Connection::Connection(std::shared_ptr<Shared> shared, std::string unique_name,
                       SerialCounter serials)
    : shared_(std::move(shared)), unique_name_(std::move(unique_name)), serials_(serials) {}

Result<std::unique_ptr<Connection>, BusError> Connection::open(Runtime& runtime,
                                                               const Address& address) {
  // Connecting blocks, so it runs on the pool for blocking work while this
  // thread sleeps; without a pool thread it runs here.
  auto result = std::make_shared<Oneshot<Result<Opened, BusError>>>();
  if (!runtime.spawn_blocking([result, address] { result->set(open_blocking(address)); })) {
    result->set(open_blocking(address));
  }
  auto opened = result->wait();
  if (!opened) return fail(std::move(opened).error());

  auto shared = std::make_shared<Shared>(runtime.io(), opened->stream.fd.release());
  shared->framer = std::move(opened->framer);
  // Messages that came in behind Hello's answer already sit in the framer, where no readiness
  // event would announce them. This thread may touch the framer because the reader has not been
  // started yet.
  if (auto failure = take_whole_messages(*shared)) return fail(std::move(*failure));
  asio::post(shared->strand, [s = shared] { read_when_ready(s); });
  return std::unique_ptr<Connection>(
      new Connection(std::move(shared), std::move(opened->unique_name), opened->serials));
}

Connection::~Connection() {
  // Close on the reader's strand so the close never races a handler.
  auto closed = std::make_shared<Oneshot<bool>>();
  asio::post(shared_->strand, [s = shared_, closed] {
    asio::error_code ignored;
    s->socket.close(ignored);
    closed->set(true);
  });
  // Waits for a handler on the strand, so the io_context must still be running, and the last owner
  // must not destroy the Connection from that strand.
  closed->wait();
}

Result<Reply, BusError> Connection::call(const MethodCall& call) {
  const std::uint32_t serial = serials_.take();
  const std::vector<std::uint8_t> bytes = encode_method_call(call, serial);
  {
    std::lock_guard lock(shared_->mutex);
    // Set before the write: the answer can arrive before write_all() returns, and the reader would
    // skip it as not awaited.
    shared_->awaited = serial;
  }
  auto sent = write_all(shared_->fd,
                        {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!sent) return fail(std::move(sent).error());

  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->answer || shared_->reader_done; });
  // Tested before the failure, so an answer that arrived just ahead of the end of the stream still
  // counts.
  if (shared_->answer) return std::move(*shared_->answer);
  if (shared_->reader_failure) return fail(std::move(*shared_->reader_failure));
  return fail(BusError(bus_error::InputOutput{IoFailure::client("socket closed")}));
}

}  // namespace ctl::dbus
