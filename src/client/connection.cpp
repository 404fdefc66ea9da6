#include "client/connection.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "client/oneshot.hpp"
#include "dbus/framer.hpp"
#include "client/hello.hpp"
#include "client/socket_io.hpp"
#include "client/transport.hpp"

namespace ctl::client {

// What the background reader and the waiting call share. The reader runs
// whole under socket_mutex, so its runs never overlap, on whichever worker
// the wait completes (no strand: that would only add a hand-off per
// wake-up); the waiting call meets it only under the mutex.
struct Connection::Shared {
  explicit Shared(asio::io_context& io) : socket(io) {}

  int fd = -1;  // owned by socket once assigned
  asio::posix::stream_descriptor socket;
  dbus::Framer framer;  // touched by the reader only, once it runs

  // The socket is read by the reader and closed by the owner; never at once.
  // At most one wait is queued at a time (waiting).
  std::mutex socket_mutex;
  bool closed = false;
  bool waiting = false;        // the reader has a wait queued
  bool reading_ended = false;  // the reader has handed over its end

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::uint32_t> awaited;
  std::optional<Reply> answer;
  bool reader_done = false;
  std::optional<BusError> reader_failure;
};

namespace {

using Shared = Connection::Shared;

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
    if (!next) return widen(std::move(next).error());
    if (!*next) return std::nullopt;
    dbus::MessageBytes bytes = std::move(**next);
    auto header = dbus::parse_header(bytes);
    if (!header) return widen(std::move(header).error());
    {
      std::lock_guard lock(s.mutex);
      if (!s.awaited || s.answer || !dbus::is_answer_to(*header, *s.awaited)) continue;
      dbus::Header h = *header;
      s.answer.emplace(Reply{std::move(bytes), h});
    }
    s.changed.notify_all();
  }
}

// The failure the reactor reported to the reader, with its system error.
BusError wait_failure(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) {
    return bus_error::InputOutput{io_fault::System{ec.value()}};
  }
  return bus_error::InputOutput{io_fault::Reactor{ec.message()}};
}

void end_reading(Shared& s, std::optional<BusError> failure) {
  s.reading_ended = true;
  finish_reading(s, std::move(failure));
}

void on_readable(const std::shared_ptr<Shared>& s, const asio::error_code& ec);

// Called with socket_mutex held.
void wait_for_more(const std::shared_ptr<Shared>& s) {
  s->waiting = true;
  s->socket.async_wait(asio::posix::stream_descriptor::wait_read,
                       [s](const asio::error_code& ec) { on_readable(s, ec); });
}

// Reads what has arrived, then makes sure the next arrival is waited for.
// The wait is queued before the socket is found empty for the last time, so
// no arrival is lost whatever the reactor does: a byte that came before the
// wait was queued is read here, one that comes after it completes the wait.
// Asio re-arms the descriptor when a wait is queued and ignores a failure of
// that; a read that finds nothing while bytes are queued (which the re-arm
// would otherwise make up for) is covered the same way.
void on_readable(const std::shared_ptr<Shared>& s, const asio::error_code& ec) {
  std::lock_guard socket_lock(s->socket_mutex);
  s->waiting = false;
  if (s->closed || s->reading_ended) return;
  if (ec) return end_reading(*s, wait_failure(ec));
  for (;;) {
    auto got = receive(s->fd, s->framer);
    if (!got) return end_reading(*s, std::move(got).error());
    if (*got == Received::WouldBlock) {
      if (s->waiting) return;
      wait_for_more(s);
      continue;  // once more, now that the wait is queued
    }
    if (*got == Received::End) return end_reading(*s, stream_end(Reading::Messages, s->framer));
    if (auto failure = take_whole_messages(*s)) return end_reading(*s, std::move(failure));
  }
}

struct Opened {
  Stream stream;
  std::string unique_name;
  dbus::SerialCounter serials;
  dbus::Framer framer;
};

// Everything up to Hello's answer, on a blocking socket.
common::Result<Opened, BusError> open_blocking(const dbus::Address& given) {
  // An ibus address stands for the one resolve_ibus finds; any other is
  // used as given, not copied.
  std::optional<dbus::Address> resolved_address;
  if (given.transport == dbus::Transport::Ibus) {
    auto resolved = resolve_ibus();
    if (!resolved) return common::fail(std::move(resolved).error());
    resolved_address = std::move(*resolved);
  }
  const dbus::Address& address = resolved_address ? *resolved_address : given;
  auto stream = connect_transport(address);
  if (!stream) return common::fail(std::move(stream).error());
  Opened opened{std::move(*stream), {}, {}, {}};
  auto name = authenticate_and_hello(opened.stream.fd.get(), opened.stream.can_pass_fds, address,
                                     opened.serials, opened.framer);
  if (!name) return common::fail(std::move(name).error());
  opened.unique_name = std::move(*name);
  return opened;
}

}  // namespace

Connection::Connection(std::shared_ptr<Shared> shared, std::string unique_name,
                       dbus::SerialCounter serials)
    : shared_(std::move(shared)), unique_name_(std::move(unique_name)), serials_(serials) {}

common::Result<std::unique_ptr<Connection>, BusError> Connection::open(
    asio::io_context& io, const RunBlocking& run_blocking, const dbus::Address& address) {
  // Connecting blocks, so it runs on a thread for blocking work while this
  // thread sleeps; without such a thread it runs here. The job may refer to
  // the caller's address: this thread waits for the job's result, and the
  // job touches nothing after it has set it.
  auto result = std::make_shared<Oneshot<common::Result<Opened, BusError>>>();
  if (!run_blocking([result, &address] { result->set(open_blocking(address)); })) {
    result->set(open_blocking(address));
  }
  auto opened = result->wait();
  if (!opened) return common::fail(std::move(opened).error());

  // Registering with the reactor fails for real when the epoll watch limit
  // is reached; switching to non-blocking mode is the last step of the
  // connection.
  auto shared = std::make_shared<Shared>(io);
  asio::error_code ec;
  shared->socket.assign(opened->stream.fd.get(), ec);
  if (ec) return common::fail(BusError(bus_error::InputOutput{io_fault::System{ec.value()}}));
  shared->fd = opened->stream.fd.release();  // the socket owns it now
  shared->socket.native_non_blocking(true, ec);
  if (ec) return common::fail(BusError(bus_error::InputOutput{io_fault::System{ec.value()}}));

  shared->framer = std::move(opened->framer);
  if (auto failure = take_whole_messages(*shared)) return common::fail(std::move(*failure));
  // The first read runs here, on the calling thread, rather than posted to a
  // worker: it takes whatever followed Hello's answer and queues the wait,
  // so no worker is woken only to find the socket empty, and no wake-up can
  // be lost. socket_mutex orders it with the reader's later runs, on the
  // workers.
  on_readable(shared, {});
  return std::unique_ptr<Connection>(
      new Connection(std::move(shared), std::move(opened->unique_name), opened->serials));
}

Connection::~Connection() {
  // Closed here rather than on a worker, so that nothing waits for a worker
  // that the reactor might fail to wake; the lock keeps the reader off the
  // socket meanwhile.
  std::lock_guard lock(shared_->socket_mutex);
  shared_->closed = true;
  asio::error_code ignored;  // the descriptor is released whatever close says
  shared_->socket.close(ignored);
}

common::Result<Reply, BusError> Connection::call(const dbus::MethodCall& call) {
  const std::uint32_t serial = serials_.take();
  const std::vector<std::uint8_t> bytes = dbus::encode_method_call(call, serial);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->awaited = serial;
  }
  auto sent = write_all(shared_->fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!sent) return common::fail(std::move(sent).error());

  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait(lock, [&] { return shared_->answer || shared_->reader_done; });
  if (shared_->answer) return std::move(*shared_->answer);
  if (shared_->reader_failure) return common::fail(std::move(*shared_->reader_failure));
  return common::fail(BusError(bus_error::InputOutput{io_fault::ConnectionClosed{}}));
}

}  // namespace ctl::client
