#include "runtime/runtime.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "runtime/parallelism.hpp"

namespace ctl::runtime {

struct Runtime::Parts {
  Parts(int threads, RuntimeFaultHandler handler) : io(threads), on_fault(handler) {}

  void run_guarded(const std::function<void()>& body);
  [[noreturn]] void abnormal_end(RuntimeFault fault);
  void join_worker(pthread_t worker);
  int wake_reactor();

  asio::io_context io;
  RuntimeFaultHandler on_fault;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<pthread_t> workers;
  std::optional<asio::posix::stream_descriptor> wake;  // registered by wake_reactor
  std::mutex blocking_mutex;
  std::vector<std::thread> blocking;
};

namespace {

// How long shutdown waits for a worker before it wakes the reactor itself. A
// worker normally ends within microseconds of the stop; waiting longer only
// costs an eventfd on a machine too loaded to run it sooner.
constexpr long kJoinPatienceNs = 100'000'000;
// Failed wake-ups in a row after which shutdown stops trying.
constexpr int kWakeAttempts = 20;

// The time limit of pthread_timedjoin_np is on the real-time clock. (Sanitizers
// know that call, not its monotonic sibling; a clock step changes only how
// soon a lost wake-up is made up for.)
timespec after_patience() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  t.tv_nsec += kJoinPatienceNs;
  if (t.tv_nsec >= 1'000'000'000) {
    t.tv_sec += 1;
    t.tv_nsec -= 1'000'000'000;
  }
  return t;
}

void* run_worker(void* parts) {
  auto* p = static_cast<Runtime::Parts*>(parts);
  p->run_guarded([p] { p->io.run(); });
  return nullptr;
}

}  // namespace

// Where no caller can be told: the handler words it and ends the process.
void Runtime::Parts::abnormal_end(RuntimeFault fault) {
  on_fault(fault);
  std::abort();  // a handler that returned broke its contract
}

// An exception out of a run-time thread would end the process by
// std::terminate, and whoever waits for that thread's work would wait for ever.
void Runtime::Parts::run_guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    abnormal_end(fault::ThreadException{e.what()});
  } catch (...) {
    abnormal_end(fault::ThreadException{std::nullopt});
  }
}

Runtime::Runtime(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

common::Result<std::unique_ptr<Runtime>, int> Runtime::create(RuntimeFaultHandler on_fault) {
  return create(on_fault, ParallelismSources{});
}

common::Result<std::unique_ptr<Runtime>, int> Runtime::create(RuntimeFaultHandler on_fault,
                                                              const ParallelismSources& sources) {
  const std::size_t threads = available_parallelism(sources);
  // The concurrency hint tells Asio how many threads run the context.
  std::unique_ptr<Runtime> rt(
      new Runtime(std::make_unique<Parts>(static_cast<int>(threads), on_fault)));
  Parts& p = *rt->parts_;
  try {
    // Start the I/O and timer driver now rather than at first use, so that a
    // missing descriptor is a failure to build the run time, not of a socket.
    // Asio has no public call for this: making a descriptor object is what
    // starts it, as its service takes the reactor when it is made. The test of
    // a descriptor limit of 3 holds it: ctl must end there with this failure.
    asio::posix::stream_descriptor starts_the_reactor(p.io);
  } catch (const std::system_error& e) {  // asio::system_error is the same type
    return common::fail(e.code().value());
  }
  p.work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      p.io.get_executor());
  p.workers.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    pthread_t worker;
    if (const int error = ::pthread_create(&worker, nullptr, &run_worker, &p)) {
      rt->shutdown();
      return common::fail(error);
    }
    p.workers.push_back(worker);
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() { return parts_->io; }

std::size_t Runtime::workers() const { return parts_->workers.size(); }

bool Runtime::spawn_blocking(std::function<void()> job) {
  Parts& p = *parts_;
  std::lock_guard lock(p.blocking_mutex);
  try {
    p.blocking.emplace_back([&p, job = std::move(job)] { p.run_guarded(job); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Runtime::shutdown() {
  Parts& p = *parts_;
  p.work.reset();
  p.io.stop();
  for (const pthread_t worker : p.workers) p.join_worker(worker);
  p.workers.clear();
  if (p.wake) {
    asio::error_code ignored;
    p.wake->close(ignored);
    p.wake.reset();
  }
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(p.blocking_mutex);
    blocking.swap(p.blocking);
  }
  for (auto& t : blocking) {
    if (t.joinable()) t.join();
  }
}

void Runtime::Parts::join_worker(pthread_t worker) {
  int failed_wakes = 0;
  for (;;) {
    const timespec deadline = after_patience();
    if (::pthread_timedjoin_np(worker, nullptr, &deadline) != ETIMEDOUT) return;
    if (wake) continue;  // woken for sure: the worker is merely slow
    if (const int error = wake_reactor(); error != 0 && ++failed_wakes == kWakeAttempts) {
      abnormal_end(fault::CannotStop{error});
    }
  }
}

// Registers a descriptor that is readable already: the reactor's wait returns
// at once, whatever became of its own wake-up descriptor.
int Runtime::Parts::wake_reactor() {
  common::UniqueFd fd(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return errno;
  wake.emplace(io);
  asio::error_code ec;
  wake->assign(fd.get(), ec);
  if (ec) {
    wake.reset();
    return ec.value();
  }
  fd.release();
  return 0;
}

}  // namespace ctl::runtime
