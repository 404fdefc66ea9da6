#include "runtime/runtime.hpp"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <asio/detail/reactor.hpp>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

#include "bus_errors/bus_error_text.hpp"
#include "common/output.hpp"
#include "common/unique_fd.hpp"
#include "runtime/parallelism.hpp"

namespace ctl {
namespace {

constexpr int kStatusAbnormal = 101;

// How long shutdown waits for a worker before it wakes the reactor itself. A
// worker normally ends within microseconds of the stop; waiting longer only
// costs an eventfd on a machine too loaded to run it sooner.
constexpr long kJoinPatienceNs = 100'000'000;
// Failed wake-ups in a row after which shutdown stops trying.
constexpr int kWakeAttempts = 20;

// Where no caller can be told: the diagnostic, then the abnormal end's status.
[[noreturn]] void abnormal_end(const std::string& what) {
  [[maybe_unused]] auto ignored = write_text(2, "ctl: " + what + "\n");
  ::_exit(kStatusAbnormal);
}

// An exception out of a run-time thread would end the process by
// std::terminate, and whoever waits for that thread's work would wait for ever.
template <class F>
void run_guarded(const F& body) {
  try {
    body();
  } catch (const std::exception& e) {
    abnormal_end(std::string("unexpected failure on a run-time thread: ") + e.what());
  } catch (...) {
    abnormal_end("unexpected failure on a run-time thread");
  }
}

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

}  // namespace

Result<std::unique_ptr<Runtime>, int> Runtime::create() {
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    // Start the I/O and timer driver now rather than at first use, so that a
    // missing descriptor is a failure to build the run time, not of a socket.
    asio::use_service<asio::detail::reactor>(rt->io_);
  } catch (const std::system_error& e) {  // asio::system_error is the same type
    return fail(e.code().value());
  }
  rt->work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      rt->io_.get_executor());
  const std::size_t threads = available_parallelism();
  rt->workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    pthread_t worker;
    if (const int error = ::pthread_create(&worker, nullptr, &Runtime::run_worker, rt.get())) {
      rt->shutdown();
      return fail(error);
    }
    rt->workers_.push_back(worker);
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void* Runtime::run_worker(void* self) {
  run_guarded([self] { static_cast<Runtime*>(self)->io_.run(); });
  return nullptr;
}

bool Runtime::spawn_blocking(std::function<void()> job) {
  std::lock_guard lock(blocking_mutex_);
  try {
    blocking_.emplace_back([job = std::move(job)] { run_guarded(job); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Runtime::shutdown() {
  work_.reset();
  io_.stop();
  for (const pthread_t worker : workers_) join_worker(worker);
  workers_.clear();
  if (wake_) {
    asio::error_code ignored;
    wake_->close(ignored);
    wake_.reset();
  }
  std::vector<std::thread> blocking;
  {
    std::lock_guard lock(blocking_mutex_);
    blocking.swap(blocking_);
  }
  for (auto& t : blocking) {
    if (t.joinable()) t.join();
  }
}

void Runtime::join_worker(pthread_t worker) {
  int failed_wakes = 0;
  for (;;) {
    const timespec deadline = after_patience();
    if (::pthread_timedjoin_np(worker, nullptr, &deadline) != ETIMEDOUT) return;
    if (wake_) continue;  // woken for sure: the worker is merely slow
    if (const int error = wake_reactor(); error != 0 && ++failed_wakes == kWakeAttempts) {
      abnormal_end("cannot stop the run time: " + io_failure_text(IoFailure::system(error)));
    }
  }
}

// Registers a descriptor that is readable already: the reactor's wait returns
// at once, whatever became of its own wake-up descriptor.
int Runtime::wake_reactor() {
  UniqueFd fd(::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return errno;
  wake_.emplace(io_);
  asio::error_code ec;
  wake_->assign(fd.get(), ec);
  if (ec) {
    wake_.reset();
    return ec.value();
  }
  fd.release();
  return 0;
}

}  // namespace ctl
